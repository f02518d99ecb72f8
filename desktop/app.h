// App: the desktop program's object, without the toolkit. It holds the connector and the client
// provider, runs the connect step, answers the page methods, runs the two event bridges and the
// user start-up lifecycle, and makes the launch-at-log-on manager. The window (window_gtk.cpp)
// delivers page calls and events; every method here may be called from any thread and blocks,
// so the window calls them off its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "desktop/internal/agent/client_provider.h"
#include "desktop/internal/agent/connector.h"
#include "desktop/internal/autostart/autostart.h"

namespace cv::desktop {

// How the App reaches the page and the log.
struct WindowHooks {
  std::function<void(const std::string& name, const base::Json& payload)> emit;
  std::function<void(const std::string& line)> log_info;
  std::function<void(const std::string& line)> log_error;
};

class App {
 public:
  App(std::shared_ptr<agent::Connector> connector,
      std::shared_ptr<agent::ClientProvider> client_provider, WindowHooks hooks);
  ~App();

  // The context of the app's work (never-ending until Shutdown cancels it).
  const base::Context& ctx() const { return ctx_; }
  agent::Connector& connector() { return *connector_; }
  const std::shared_ptr<agent::ClientProvider>& ClientProvider() const { return client_provider_; }

  base::Error EnsureConnected();

  // Page methods; a page method with an error rejects with its text.
  base::Result<base::Json> Initialize(const std::string& origin);
  base::Result<base::Json> RefreshTokens(const std::string& refresh_token);
  void StartProfilesEvents(const std::string& token);
  void StopProfilesEvents();
  void StartNodesEvents(const std::string& token, const std::string& profile_id);
  void StopNodesEvents();
  bool SupportsLaunchAtStart();
  base::Result<bool> LaunchAtStartEnabled();
  base::Error SetLaunchAtStartEnabled(bool enabled);

  // The page call by name with its JSON arguments: the result (null for none) or the error.
  base::Result<base::Json> Call(const std::string& method, const base::Json& args);

  // Runs the user start-up lifecycle until it succeeds, fails for good or the app ends.
  void RunUserStartupLifecycleOnStartup();
  // Stops both bridges, closes the cached client (signing out) and joins the app's tasks.
  void Shutdown();

 private:
  struct Bridge;
  void StartBridge(Bridge& bridge, const std::string& token, const std::string& path);
  void StopBridge(Bridge& bridge);
  void RunBridge(Bridge& bridge, base::Context ctx, std::string token, std::string path);
  base::Result<std::shared_ptr<const autostart::Manager>> AutostartManager();

  const std::shared_ptr<agent::Connector> connector_;
  const std::shared_ptr<agent::ClientProvider> client_provider_;
  const WindowHooks hooks_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // One Connect at a time; it guards no field (the connector keeps its own state).
  base::Mutex connect_mu_;
  std::unique_ptr<Bridge> profiles_bridge_, nodes_bridge_;

  std::once_flag autostart_once_;
  std::shared_ptr<const autostart::Manager> autostart_;
  base::Error autostart_err_;
  std::atomic<bool> autostart_warn_ = false;

  // The bridges and the start-up lifecycle, a thread each; finished ones are joined as the next
  // starts, so restarting a bridge keeps no thread behind. Last: its tasks use the members above.
  base::TaskGroup tasks_;
};

// The loop of the start-up lifecycle: ensure a client, run, retry transport-like failures every
// retry interval, log each distinct failure text once.
void RunUserStartupLifecycleLoop(
    const base::Context& ctx, agent::ClientProvider* provider,
    const std::function<base::Error(const base::Context&, agent::AgentClient&)>& run,
    const std::function<bool(const base::Error&)>& retry,
    const std::function<void(const std::string&)>& log);

}  // namespace cv::desktop
