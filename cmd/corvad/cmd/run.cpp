#include "cmd/corvad/cmd/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/time.h"
#include "cmd/corvad/cmd/fatal.h"
#include "logging/config.h"
#include "logging/dump.h"
#include "pkg/filestore/path_util.h"
#include "pkg/system/system.h"

namespace cv::corvad {
namespace {

constexpr char kSystemProfileID[] = "system";
constexpr int kInstanceWidth = 30;
const std::string kRule(70, '=');

void LogBanner(const logging::Logger& log, const build::Info& info, const system::SystemCfg& cfg) {
  log.Debug(kRule);
  log.Infof("corvad v{}", info.version);
  log.Debugf("Branch:           {}", info.branch);
  log.Debugf("Commit:           {}", info.commit);
  log.Debugf("Build Date:       {}", base::FormatRFC3339(info.date));
  log.Debugf("Built By:         {}", info.email);
  log.Debugf("Architecture:     {}", system::ArchName());
  log.Debugf("Operating System: {}", system::OSName());
  log.Debugf("Process ID:       {}", ::getpid());
  // The dump masks the layer-4 gateway's API key.
  log.LogWithObject(logging::kDebugLevel, "System Configuration:", cfg);
  log.Debug(kRule);
}

}  // namespace

base::Result<config::ResolvedConfig> ParseConfig(const build::Info& info,
                                                 const config::Args& args) {
  base::Result<config::ResolvedConfig> resolved = args.ToSystemCfg(info.version);
  if (!resolved.ok()) {
    return Fatal(base::Errorf("fatal config error: {}", resolved.error().Message()));
  }
  return resolved;
}

void InitLogger(const system::SystemCfg& cfg) {
  std::vector<logging::Option> options = {
      logging::WithLevel(cfg.log_level),
      logging::WithLogFile(cfg.log_dir.empty() ? ""
                                               : filestore::JoinPath({cfg.log_dir, "corvad.log"})),
      logging::WithErrorFile(cfg.log_dir.empty() ? ""
                                                 : filestore::JoinPath({cfg.log_dir, "error.log"})),
      logging::WithNameWidth(system::LoggerNameWidth()),
      logging::WithInstanceWidth(kInstanceWidth),
  };
  if (!cfg.logger_levels.empty()) options.push_back(logging::WithLevelOverrides(cfg.logger_levels));
  logging::InitLogger(options);
}

StopSignal::StopSignal(const base::Context& ctx, logging::Logger log)
    : on_stop_(ctx.OnDone([log = std::move(log), queue = queue_] {
        base::Executor::Get().Post([log, queue] {
          log.Info("Aborted");
          queue->TrySend(true);
        });
      })) {}

void StopSignal::Wait() const { queue_->Recv(); }

std::unique_ptr<StopSignal> SetupSignalHandler(const base::Context& ctx, logging::Logger log) {
  return std::make_unique<StopSignal>(ctx, std::move(log));
}

base::Error run(const base::Context& ctx, const config::Args& args, const Deps& deps) {
  const build::Info info = build::GetInfo();
  base::Result<config::ResolvedConfig> resolved = ParseConfig(info, args);
  if (!resolved.ok()) return resolved.error();
  const system::SystemCfg& cfg = resolved->cfg;
  InitLogger(cfg);
  deps.platform_init();

  const logging::Logger log = logging::NewLogger("Init");
  for (const std::string& warning : resolved->warnings) log.Warn(warning);
  LogBanner(log, info, cfg);
  const std::unique_ptr<StopSignal> stop_signal = SetupSignalHandler(ctx, log);

  system::Init(cfg);
  deps.setup_once();
  const std::shared_ptr<usersettings::UserSettingsAPI> store = deps.new_store(cfg);
  base::Result<profiles::ProfilesManager> manager = deps.new_profiles_manager(store, cfg);
  if (!manager.ok()) return Fatal(manager.error());
  if (base::Error err = manager->launch->Start()) return Fatal(err);
  std::function<void()> end_tracker_subscription = deps.new_status_tracker();

  base::Result<std::shared_ptr<api::Server>> server =
      deps.new_server(manager->profiles, store, cfg);
  if (!server.ok()) {
    manager->launch->Stop();
    manager->launch->WaitStopped();
    return Fatal(server.error());
  }
  if (!cfg.multi_user) {
    base::Result<profshared::Profile> activated =
        manager->profiles->ActivateProfile(ctx, kSystemProfileID);
    if (!activated.ok()) {
      return Fatal(base::Errorf("activating system profile: {}", activated.error()));
    }
  }
  if (cfg.enable_ui) {
    // The daemon runs on without the web UI; the user who asked for it learns why.
    if (base::Error err = deps.new_web_ui({
            .profiles = manager->profiles,
            .server = *server,
            .link_setup_guide = cfg.link_setup_guide,
            .ctrl_socket_url = cfg.ctrl_socket_url,
            .ctrl_socket_base_path = cfg.ctrl_socket_base_path,
        })) {
      log.Warnf("mounting web UI: {}", err);
    }
  }
  if (deps.ready) deps.ready();

  stop_signal->Wait();
  manager->launch->Stop();
  manager->launch->WaitStopped();
  if (end_tracker_subscription) std::exchange(end_tracker_subscription, nullptr)();
  log.Info("Good bye");
  log.Debug(kRule);
  log.Sync().IgnoreError();  // nothing is left to report a failed flush to
  return {};
}

}  // namespace cv::corvad
