// The page side of the window's methods: window.corvanetDesktop. Calls go to the window through
// a script message handler with a reply; events come through window.__corvanetDesktopEmit.
(function () {
  "use strict";
  if (window.corvanetDesktop) return;
  var handlers = {};
  function call(method, args) {
    var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.corvanetDesktop;
    if (!handler) return Promise.reject(new Error("desktop host unavailable"));
    return handler.postMessage(JSON.stringify({ method: method, args: args })).then(function (text) {
      return text === undefined || text === null || text === "" ? undefined : JSON.parse(text);
    }, function (err) {
      throw new Error(typeof err === "string" ? err : (err && err.message) || String(err));
    });
  }
  var host = {
    on: function (name, handler) {
      (handlers[name] = handlers[name] || []).push(handler);
      return function () {
        var list = handlers[name] || [];
        var at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    }
  };
  ["Initialize", "RefreshTokens", "StartProfilesEvents", "StopProfilesEvents", "StartNodesEvents",
   "StopNodesEvents", "SupportsLaunchAtStart", "LaunchAtStartEnabled", "SetLaunchAtStartEnabled"]
    .forEach(function (method) {
      host[method] = function () { return call(method, Array.prototype.slice.call(arguments)); };
    });
  Object.defineProperty(window, "__corvanetDesktopEmit", {
    value: function (name, data) {
      var payload = JSON.parse(data);
      (handlers[name] || []).slice().forEach(function (h) {
        try { h(payload); } catch (e) { console.error(e); }
      });
    }
  });
  Object.defineProperty(window, "corvanetDesktop", { value: Object.freeze(host) });
})();
