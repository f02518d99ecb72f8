#include "desktop/app.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "base/io_errors.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "desktop/internal/agent/sse_lines.h"
#include "pkg/api/apiclient/transport.h"

namespace cv::desktop {
namespace {

// The body of an opened stream as the line reader reads it.
class BodyReader final : public agent::StreamReader {
 public:
  explicit BodyReader(std::shared_ptr<apiclient::StreamBody> body) : body_(std::move(body)) {}
  base::Result<std::size_t> Read(std::span<char> buffer) override { return body_->Read(buffer); }
  void Close() override { body_->Close(); }

 private:
  std::shared_ptr<apiclient::StreamBody> body_;
};

std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string StringArg(const base::Json& args, std::size_t i) {
  return args.is_array() && i < args.size() && args[i].is_string() ? args[i].get<std::string>()
                                                                   : std::string();
}

base::Json TokenJson(const agent::Tokens& t) {
  base::Json out = {{"accessToken", t.access_token}};
  if (!t.refresh_token.empty()) out["refreshToken"] = t.refresh_token;
  out["expiresIn"] = t.expires_in;
  return out;
}

}  // namespace

struct App::Bridge {
  Bridge(std::string status_event, std::string prefix, std::string name, bool objects_only)
      : status_event(std::move(status_event)),
        prefix(std::move(prefix)),
        name(std::move(name)),
        objects_only(objects_only) {}
  const std::string status_event;
  const std::string prefix;  // of its log lines
  const std::string name;    // "profiles" or "nodes"
  const bool objects_only;   // the profiles stream carries JSON objects only
  base::Mutex mu;            // eventsMu / nodesEventsMu: the cancel slot only
  base::CancelFunc cancel GUARDED_BY(mu);
};

App::App(std::shared_ptr<agent::Connector> connector,
         std::shared_ptr<agent::ClientProvider> client_provider, WindowHooks hooks)
    : connector_(std::move(connector)),
      client_provider_(std::move(client_provider)),
      hooks_(std::move(hooks)),
      profiles_bridge_(std::make_unique<Bridge>("profile.bridge.status",
                                                "profiles events bridge: ", "profiles", true)),
      nodes_bridge_(std::make_unique<Bridge>("nodes.bridge.status",
                                             "nodes events bridge: ", "nodes", false)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

App::~App() { Shutdown(); }

base::Error App::EnsureConnected() {
  base::MutexLock lock(connect_mu_);
  if (!base::TrimSpace(connector_->BaseURL()).empty()) return {};
  return connector_->Connect(ctx_);
}

base::Result<base::Json> App::Initialize(const std::string& origin) {
  if (base::Error err = EnsureConnected()) return err;
  base::Result<agent::Tokens> tokens = connector_->Bootstrap(ctx_, origin);
  if (!tokens.ok()) return tokens.error();
  base::Json out = {{"apiBaseUrl", connector_->BaseURL()}, {"origin", connector_->UIOrigin()}};
  out.update(TokenJson(*tokens));
  return out;
}

base::Result<base::Json> App::RefreshTokens(const std::string& refresh_token) {
  if (base::Error err = EnsureConnected()) return err;
  base::Result<agent::Tokens> tokens = connector_->Refresh(ctx_, refresh_token);
  if (!tokens.ok()) return tokens.error();
  if (tokens->access_token.empty()) return base::Json::object();
  return TokenJson(*tokens);
}

void App::StartProfilesEvents(const std::string& token) {
  if (base::TrimSpace(token).empty()) return;
  StartBridge(*profiles_bridge_, token, "/api/v1/events");
}

void App::StartNodesEvents(const std::string& token, const std::string& profile_id) {
  if (base::TrimSpace(token).empty() || base::TrimSpace(profile_id).empty()) return;
  StartBridge(*nodes_bridge_, token, "/api/v1/profiles/" + profile_id + "/events");
}

void App::StopProfilesEvents() { StopBridge(*profiles_bridge_); }
void App::StopNodesEvents() { StopBridge(*nodes_bridge_); }

void App::StartBridge(Bridge& bridge, const std::string& token, const std::string& path) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::CancelFunc old;
  {
    base::MutexLock lock(bridge.mu);
    old = std::exchange(bridge.cancel, cancel);
  }
  if (old) old();
  hooks_.log_info(fmt::format("Starting {} events bridge", bridge.name));
  hooks_.emit(bridge.status_event, {{"status", "starting"}});
  tasks_.Spawn(cancel,
               [this, &bridge, ctx = ctx, token, path] { RunBridge(bridge, ctx, token, path); });
}

void App::StopBridge(Bridge& bridge) {
  hooks_.log_info(fmt::format("Stopping {} events bridge", bridge.name));
  hooks_.emit(bridge.status_event, {{"status", "stopping"}});
  base::CancelFunc cancel;
  {
    base::MutexLock lock(bridge.mu);
    cancel = std::exchange(bridge.cancel, nullptr);
  }
  if (cancel) cancel();
  hooks_.emit(bridge.status_event, {{"status", "stopped"}});
}

void App::RunBridge(Bridge& bridge, base::Context ctx, std::string token, std::string path) {
  struct Disconnected {
    const App* app;
    const Bridge& bridge;
    ~Disconnected() { app->hooks_.emit(bridge.status_event, {{"status", "disconnected"}}); }
  } on_exit{this, bridge};
  if (base::Error err = EnsureConnected()) {
    hooks_.log_error(fmt::format("{}agent connect failed: {}", bridge.prefix, err.Message()));
    return;
  }
  std::string origin = connector_->Origin();
  if (origin.ends_with("/")) origin.pop_back();
  std::shared_ptr<apiclient::Transport> transport = connector_->HTTPClient();
  if (!transport) {
    hooks_.log_error(fmt::format("{}request error: {}", bridge.prefix, "no transport"));
    return;
  }
  apiclient::Request request{"GET", origin + path, path, {}, std::nullopt};
  request.headers.emplace_back("X-CVA-Token", std::string(base::TrimSpace(token)));
  request.headers.emplace_back("Accept-Encoding", "identity");
  if (const std::string ui = connector_->UIOrigin(); !base::TrimSpace(ui).empty()) {
    request.headers.emplace_back("Origin", ui);
  }
  base::Result<apiclient::Transport::Opened> opened = transport->OpenStream(ctx, request);
  if (!opened.ok()) {
    if (!ctx.Done() && !opened.error().Is(base::Canceled)) {
      hooks_.log_error(
          fmt::format("{}connect failed: {}", bridge.prefix, opened.error().Message()));
      hooks_.emit(bridge.status_event,
                  {{"status", "connect_failed"}, {"error", opened.error().Message()}});
    }
    return;
  }
  BodyReader body(opened->body);
  if (opened->head.status != 200) {
    body.Close();
    hooks_.log_error(fmt::format("{}bad status: {} {}", bridge.prefix, opened->head.status,
                                 opened->head.reason));
    hooks_.emit(bridge.status_event, {{"status", "bad_status"}, {"code", opened->head.status}});
    return;
  }
  hooks_.emit(bridge.status_event, {{"status", "connected"}});
  agent::LineReader lines(body);
  agent::EventAssembler events;
  while (!ctx.Done()) {
    base::Result<std::optional<std::string>> line = lines.Next();
    if (!line.ok()) {
      const base::Error& err = line.error();
      const bool quiet = err.Is(base::ErrEOF) || err.Is(base::Canceled) ||
                         err.Is(base::DeadlineExceeded) || ctx.Done() ||
                         LowerText(err.Message()).find("closed") != std::string::npos;
      if (!quiet) hooks_.log_error(fmt::format("{}read error: {}", bridge.prefix, err.Message()));
      break;
    }
    if (!*line) break;
    std::optional<agent::StreamEvent> event = events.Line(**line);
    if (!event || base::TrimSpace(event->data).empty()) continue;
    base::Result<base::Json> data = base::Parse(event->data);
    if (data.ok() && bridge.objects_only && !data->is_object()) {
      data = base::Error::New("payload is not a JSON object");
    }
    if (!data.ok()) {
      hooks_.log_error(fmt::format("{}parse error: {}", bridge.prefix, data.error().Message()));
      continue;
    }
    hooks_.emit(event->name, *data);
  }
  body.Close();
}

base::Result<std::shared_ptr<const autostart::Manager>> App::AutostartManager() {
  std::call_once(autostart_once_, [this] {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      autostart_err_ =
          base::Errorf("determine executable path: {}", base::Error::New(ec.message()));
      return;
    }
    base::Result<std::shared_ptr<const autostart::Manager>> m = autostart::New(
        {"Corvanet", "com.corvanet.desktop", "Corvanet VPN", exe.string(), {"--hide"}, ""});
    if (m.ok()) {
      autostart_ = *m;
    } else {
      autostart_err_ = m.error();
    }
  });
  if (autostart_) return autostart_;
  if (!autostart_warn_.exchange(true)) {
    hooks_.log_error(fmt::format("autostart initialisation failed: {}", autostart_err_.Message()));
  }
  return autostart_err_;
}

bool App::SupportsLaunchAtStart() { return AutostartManager().ok(); }

base::Result<bool> App::LaunchAtStartEnabled() {
  auto m = AutostartManager();
  if (!m.ok()) return m.error();
  return (*m)->IsEnabled();
}

base::Error App::SetLaunchAtStartEnabled(bool enabled) {
  auto m = AutostartManager();
  if (!m.ok()) return m.error();
  base::Error err = (*m)->SetEnabled(enabled);
  if (err)
    hooks_.log_error(fmt::format("update launch-at-start setting failed: {}", err.Message()));
  return err;
}

base::Result<base::Json> App::Call(const std::string& method, const base::Json& args) {
  if (method == "Initialize") return Initialize(StringArg(args, 0));
  if (method == "RefreshTokens") return RefreshTokens(StringArg(args, 0));
  if (method == "StartProfilesEvents") {
    StartProfilesEvents(StringArg(args, 0));
    return base::Json();
  }
  if (method == "StopProfilesEvents") {
    StopProfilesEvents();
    return base::Json();
  }
  if (method == "StartNodesEvents") {
    StartNodesEvents(StringArg(args, 0), StringArg(args, 1));
    return base::Json();
  }
  if (method == "StopNodesEvents") {
    StopNodesEvents();
    return base::Json();
  }
  if (method == "SupportsLaunchAtStart") return base::Json(SupportsLaunchAtStart());
  if (method == "LaunchAtStartEnabled") {
    base::Result<bool> on = LaunchAtStartEnabled();
    if (!on.ok()) return on.error();
    return base::Json(*on);
  }
  if (method == "SetLaunchAtStartEnabled") {
    const bool on = args.is_array() && !args.empty() && args[0].is_boolean() && args[0].get<bool>();
    if (base::Error err = SetLaunchAtStartEnabled(on)) return err;
    return base::Json();
  }
  return base::Errorf("unknown method {}", method);
}

void App::RunUserStartupLifecycleOnStartup() {
  tasks_.Start(ctx_, [this](const base::Context& ctx) {
    RunUserStartupLifecycleLoop(
        ctx, client_provider_.get(),
        [](const base::Context& ctx, agent::AgentClient& c) {
          return c.RunUserStartupLifecycle(ctx);
        },
        agent::IsTransportLikeError, hooks_.log_error);
  });
}

void App::Shutdown() {
  StopProfilesEvents();
  StopNodesEvents();
  cancel_();
  tasks_.CancelAndJoin();
  if (client_provider_) client_provider_->Invalidate();
}

void RunUserStartupLifecycleLoop(
    const base::Context& ctx, agent::ClientProvider* provider,
    const std::function<base::Error(const base::Context&, agent::AgentClient&)>& run,
    const std::function<bool(const base::Error&)>& retry,
    const std::function<void(const std::string&)>& log) {
  if (provider == nullptr || !run) return;
  std::string last_client_err, last_run_err;
  while (!ctx.Done()) {
    base::Result<std::shared_ptr<agent::AgentClient>> client = provider->Ensure();
    if (!client.ok()) {
      if (client.error().Message() != last_client_err) {
        last_client_err = client.error().Message();
        if (log) log(fmt::format("startup lifecycle client failed: {}", last_client_err));
      }
    } else {
      base::Error err = run(ctx, **client);
      if (!err) return;
      if (err.Message() != last_run_err) {
        last_run_err = err.Message();
        if (log) log(fmt::format("run user startup lifecycle failed: {}", last_run_err));
      }
      if (!retry || !retry(err)) return;
      provider->Invalidate();
      last_client_err.clear();
    }
    if (!provider->WaitForRetry(ctx)) return;
  }
}

}  // namespace cv::desktop
