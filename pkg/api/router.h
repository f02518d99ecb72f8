// The request router: routes tried in registration order on method and path pattern, path
// variables "{name}" of one non-empty segment, sub-routers under a path prefix, and middleware
// per router that runs only for a request that matched one of its routes (or a route of a
// sub-router). A request that matches nothing gets a plain 404, one whose path matches only
// under other methods a plain 405; neither carries an envelope or passes middleware.
//
// Routes may be added while requests are dispatched (the web UI mounts after the server
// starts): each router publishes its route list as an immutable snapshot swapped atomically.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "pkg/api/http_types.h"

namespace cv::api {

using Handler = std::function<void(Request&, Response&)>;
// Runs around next; it may answer itself and not call next.
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;

// Percent-decodes text; false when a "%" is not followed by two hex digits.
bool PercentDecode(std::string_view text, std::string& out);

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // pattern begins with "/"; under a sub-router it is relative to the prefix.
  void Handle(std::string method, std::string_view pattern, Handler handler,
              RouteKind kind = RouteKind::kPlain, RunsOn runs_on = RunsOn::kExecutor);
  // Every method (the web UI's catch-all): the pattern "/" with prefix=true takes every path.
  void HandlePrefix(std::string_view prefix, Handler handler);
  // The sub-router for every path equal to prefix or under prefix + "/"; for a prefix ending
  // in "/", for every path beginning with it.
  Router& PathPrefix(std::string prefix);
  void Use(Middleware middleware);

  // Matches req (filling its vars, route kind and where it runs) and gives the matched chain,
  // or the plain 404 or 405 answer.
  Handler Resolve(Request& req) const;
  // Resolve, then run.
  void Serve(Request& req, Response& res) const;

 private:
  struct Entry;
  struct Table {
    std::vector<std::shared_ptr<const Entry>> entries;
    std::vector<Middleware> middleware;
  };
  struct Match {
    Handler handler;  // the matched chain, wrapped in this router's middleware; empty: none
    bool method_mismatch = false;  // some route took the path under another method
  };

  // Matches path (relative to this router); on a match fills req's vars and route kind.
  Match Find(std::string_view path, Request& req) const;
  void Update(const std::function<void(Table&)>& change);
  std::shared_ptr<const Table> Snapshot() const;

  mutable base::Mutex mu_;  // guards the swap of table_ only
  std::shared_ptr<const Table> table_ GUARDED_BY(mu_) = std::make_shared<Table>();
  std::vector<std::unique_ptr<Router>> children_ GUARDED_BY(mu_);  // owned; entries point at them
};

}  // namespace cv::api
