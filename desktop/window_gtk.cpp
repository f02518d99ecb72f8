#include "desktop/window_gtk.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/asset_handler.h"
#include "desktop/embedded.h"
#include "desktop/entry.h"
#include "desktop/internal/tray/manager.h"
#include "desktop/internal/tray/platform_gtk.h"
#include "desktop/task_pool.h"
#include "pkg/api/endpoint.h"
#include "pkg/filestore/folder_settings.h"

namespace cv::desktop {
namespace {

constexpr const char* kAppID = "com.corvanet.desktop";

const std::string& WebViewHost() {
  static const std::string h(api::kWebViewHost);
  return h;
}
std::string WindowOrigin() { return WebViewHost() + "://" + WebViewHost(); }
std::string HomeURL() { return WindowOrigin() + "/"; }

void LogLine(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s | %s\n", level, text.c_str());
  std::fflush(stderr);
}

// Runs fn on the GTK thread.
void OnGtk(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      box);
}

std::string ShimSource() {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (std::string_view(f.path) == "page/shim.js") {
      return std::string(reinterpret_cast<const char*>(f.bytes), f.size);
    }
  }
  return {};
}

struct Desktop {
  Flags flags;
  GtkApplication* gtk = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<App> app;
  base::Mutex tray_mu;
  std::shared_ptr<tray::Manager> tray GUARDED_BY(tray_mu);
  TaskPool pool;
  std::atomic<bool> started = false;

  bool OnOurPage() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr && std::string_view(uri).starts_with(HomeURL());
  }

  void ShowWindow() {
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window), FALSE);
    base::MutexLock lock(tray_mu);
    if (tray) tray->NotifyWindowShown();
  }

  void Emit(const std::string& name, const base::Json& payload) {
    OnGtk([this, name, data = payload.dump()] {
      if (!OnOurPage()) return;
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "name", "s", name.c_str());
      g_variant_dict_insert(&args, "data", "s", data.c_str());
      webkit_web_view_call_async_javascript_function(
          view, "window.__corvanetDesktopEmit && window.__corvanetDesktopEmit(name, data);", -1,
          g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
};

// The answer of one scheme request: the head goes to WebKit on the GTK thread, the body through
// a pipe whose read end WebKit reads as it arrives; a closed read end ends the exchange.
class PipeResponder final : public Responder {
 public:
  explicit PipeResponder(WebKitURISchemeRequest* request) : request_(request) {}
  ~PipeResponder() override {
    End();
    if (request_ != nullptr) {
      WebKitURISchemeRequest* r = request_;
      OnGtk([r] { g_object_unref(r); });
    }
  }
  bool Head(int status, const Headers& headers) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    write_fd_ = fds[1];
    WebKitURISchemeRequest* r = request_;
    request_ = nullptr;
    const int read_fd = fds[0];
    OnGtk([r, read_fd, status, headers] {
      GInputStream* stream = g_unix_input_stream_new(read_fd, TRUE);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        soup_message_headers_append(h, name.c_str(), value.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(response, h);
      webkit_uri_scheme_request_finish_with_response(r, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_object_unref(r);
    });
    return true;
  }
  bool Write(std::string_view bytes) override {
    while (!bytes.empty() && write_fd_ >= 0) {
      const ssize_t n = ::write(write_fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return write_fd_ >= 0;
  }
  void End() override {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

 private:
  WebKitURISchemeRequest* request_;
  int write_fd_ = -1;
};

std::string ReadBody(GInputStream* body) {
  std::string out;
  if (body == nullptr) return out;
  char buffer[8192];
  while (true) {
    gssize n = g_input_stream_read(body, buffer, sizeof(buffer), nullptr, nullptr);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  UIRequest req;
  req.origin = WindowOrigin();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  req.path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (const char* q = uri != nullptr ? std::strchr(uri, '?') : nullptr) {
    req.query = std::string(q + 1);
    if (std::size_t hash = req.query.find('#'); hash != std::string::npos) req.query.resize(hash);
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value))
      req.headers.emplace_back(name, value);
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body != nullptr) g_object_ref(body);
  g_object_ref(request);
  d->pool.Run([d, request, body, req = std::move(req)]() mutable {
    if (body != nullptr) {
      req.body = ReadBody(body);
      g_object_unref(body);
    }
    PipeResponder out(request);
    ServeUIRequest(*d->app, req, out);
  });
}

// A page call: {"method", "args"} as JSON text; the reply carries the result as JSON text, or
// the error's text. Answered only while the window shows our own page.
gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  if (!d->OnOurPage() || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "not available on this page");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  base::Result<base::Json> message = base::Parse(text);
  g_free(text);
  if (!message.ok() || !message->is_object() || !(*message)["method"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  d->pool.Run([d, reply, js, method = (*message)["method"].get<std::string>(),
               args = message->value("args", base::Json::array())] {
    base::Result<base::Json> result = d->app->Call(method, args);
    OnGtk([d, reply, js, result = std::move(result)] {
      if (!d->OnOurPage()) {
        webkit_script_message_reply_return_error_message(reply, "not available on this page");
      } else if (!result.ok()) {
        webkit_script_message_reply_return_error_message(reply, result.error().Message().c_str());
      } else {
        const std::string json = result->is_null() ? "" : result->dump();
        JSCValue* answer = jsc_value_new_string(js, json.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  return TRUE;
}

bool IsWebLink(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

void OpenInBrowser(Desktop* d, const char* uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(d->window), uri, GDK_CURRENT_TIME, &error)) {
    LogLine("ERR", fmt::format("open {} failed: {}", uri, error ? error->message : "unknown"));
    g_clear_error(&error);
  }
}

// Main-frame navigations stay on our own page; web links of new windows open in the browser.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (IsWebLink(target)) OpenInBrowser(d, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (target.starts_with(HomeURL())) return FALSE;
  if (IsWebLink(target) && webkit_navigation_action_is_user_gesture(action)) OpenInBrowser(d, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

int ScreenHeight() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return 0;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  return geometry.height;
}

void StartTray(Desktop* d) {
  auto platform = tray::NewGtkPlatform();
  base::Result<std::shared_ptr<tray::Manager>> started = tray::Manager::Start(
      d->app->ctx(), [d] { OnGtk([d] { d->ShowWindow(); }); },
      [d] { OnGtk([d] { g_application_quit(G_APPLICATION(d->gtk)); }); }, d->app->ClientProvider(),
      "", {platform, base::SystemClock(), tray::GtkThemeWatcher()});
  if (!started.ok()) {
    const std::string text = fmt::format(
        "Corvanet tray initialization failed: {} - Try restarting the Corvanet application",
        started.error().Message());
    LogLine("ERR", text);
    OnGtk([d, text] {
      GtkWidget* dialog =
          gtk_message_dialog_new(GTK_WINDOW(d->window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                 GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), "Error");
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      g_application_quit(G_APPLICATION(d->gtk));
    });
    return;
  }
  {
    base::MutexLock lock(d->tray_mu);
    d->tray = *started;
    if (d->flags.hide) {
      d->tray->NotifyWindowHidden();
    } else {
      d->tray->NotifyWindowShown();
    }
  }
  d->app->RunUserStartupLifecycleOnStartup();
}

void BuildWindow(Desktop* d) {
  d->window = gtk_application_window_new(d->gtk);
  gtk_window_set_title(GTK_WINDOW(d->window), "Corvanet");
  gtk_window_set_default_size(GTK_WINDOW(d->window), 800, CalculateWindowHeight(ScreenHeight()));
  g_signal_connect(d->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) {
                     auto* d = static_cast<Desktop*>(data);
                     gtk_widget_hide(w);
                     base::MutexLock lock(d->tray_mu);
                     if (d->tray) d->tray->NotifyWindowHidden();
                     return TRUE;
                   }),
                   d);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, WebViewHost().c_str(), OnSchemeRequest, d,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, WebViewHost().c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, WebViewHost().c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow = HomeURL() + "*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* shim =
      webkit_user_script_new(ShimSource().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  g_signal_connect(content, "script-message-with-reply-received::corvanetDesktop",
                   G_CALLBACK(OnScriptMessage), d);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvanetDesktop",
                                                                         nullptr);

  d->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  GdkRGBA background{27 / 255.0, 38 / 255.0, 54 / 255.0, 1};
  webkit_web_view_set_background_color(d->view, &background);
  g_signal_connect(d->view, "decide-policy", G_CALLBACK(OnDecidePolicy), d);
  g_signal_connect(
      d->view, "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* d = static_cast<Desktop*>(data);
        // The first load's DOM shows the window unless started hidden.
        if (event == WEBKIT_LOAD_FINISHED && !d->flags.hide && !d->started.exchange(true)) {
          d->ShowWindow();
        }
      }),
      d);
  gtk_container_add(GTK_CONTAINER(d->window), GTK_WIDGET(d->view));
  webkit_web_view_load_uri(d->view, HomeURL().c_str());
}

}  // namespace

int RunDesktop(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = argc > 0 ? argv[0] : "corvanet-desktop";
  FlagsOutcome parsed = ParseFlags(program, args);
  if (!parsed.flags) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_code;
  }
  ::signal(SIGPIPE, SIG_IGN);
  filestore::ApplyProgramDataEnv();  // where the agent's default endpoint is
  Desktop d;
  d.flags = *parsed.flags;
  auto connector = std::make_shared<agent::Connector>();
  auto provider = std::make_shared<agent::ClientProvider>(
      agent::kRetryInterval, agent::DefaultClientFactory, base::SystemClock());
  d.app = std::make_unique<App>(
      connector, provider,
      WindowHooks{
          [&d](const std::string& name, const base::Json& payload) { d.Emit(name, payload); },
          [](const std::string& line) { LogLine("INF", line); },
          [](const std::string& line) { LogLine("ERR", line); }});

  d.gtk = gtk_application_new(kAppID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(d.gtk, "activate", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                     auto* d = static_cast<Desktop*>(data);
                     if (d->window != nullptr) {
                       // Another launch: show the window; its arguments are ignored.
                       d->ShowWindow();
                       return;
                     }
                     BuildWindow(d);
                     g_application_hold(G_APPLICATION(d->gtk));
                     d->pool.Run([d] { StartTray(d); });
                   }),
                   &d);
  g_signal_connect(d.gtk, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* d = static_cast<Desktop*>(data);
                     std::shared_ptr<tray::Manager> tray;
                     {
                       base::MutexLock lock(d->tray_mu);
                       tray = std::move(d->tray);
                     }
                     if (tray) tray->Stop();
                     d->app->Shutdown();
                   }),
                   &d);
  // GTK sees the program name and the arguments left after the flags.
  std::vector<char*> gtk_args{argv[0]};
  for (std::string& a : d.flags.rest) gtk_args.push_back(a.data());
  const int status = g_application_run(G_APPLICATION(d.gtk), 1, gtk_args.data());
  g_object_unref(d.gtk);
  return status;
}

}  // namespace cv::desktop
