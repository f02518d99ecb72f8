// A local API server for tests: the real server on the endpoint given, over a single-user
// profiles manager on a fake runtime and the user settings store of the configuration, or with
// --fixture over the fake profiles manager and settings store of that fixture file (see
// fake_profiles.h; --calls appends one JSON line per call to the file named), until standard
// input ends; --requests appends {"method", "path", "origin", "token" (whether "X-CVA-Token" was
// sent), "body"} for each request that reaches a route to the file named; with --ui it serves the
// built-in web UI under the base path too. Prints "listening <port>" once it serves. Lines on
// standard input:
//   rename NAME                         renames the system profile ("profile.updated")
//   log SUBJECT|- LOGGER LEVEL MESSAGE  logs one record, bound to SUBJECT unless "-"
//   flood N                             logs N debug records of 200 bytes as logger "FLOOD"
// and over a fixture:
//   create ID NAME                      adds a profile ("profile.created")
//   patch JSON                          applies a fixture patch (FakeProfiles::Patch) and
//                                       publishes "profile.updated" for each patched profile
//   node PROFILE_ID NAME                adds a node to the profile ("nodes.added")
//   endnodes                            ends the open node event subscriptions
#include <fmt/core.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/config.h"
#include "logging/logger.h"
#include "pkg/api/server.h"
#include "pkg/events/events.h"
#include "pkg/filestore/folder_settings.h"
#include "pkg/profiles/profile_events.h"
#include "pkg/profiles/profiles_testing.h"
#include "pkg/system/system.h"
#include "pkg/usersettings/usersettings.h"
#include "pkg/webui/webui.h"
#include "tests/api/fake_profiles.h"

namespace {

cv::base::Result<cv::base::Json> ReadFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) return cv::base::Errorf("cannot read fixture {}", path);
  std::stringstream text;
  text << in.rdbuf();
  return cv::base::Parse(text.str());
}

void RecordRequests(cv::api::Router& router, const std::string& path) {
  auto mu = std::make_shared<std::mutex>();
  router.Use(
      [path, mu](cv::api::Request& req, cv::api::Response& res, const cv::api::Handler& next) {
        const cv::base::Json line = {{"method", req.method},
                                     {"path", req.path},
                                     {"origin", req.headers.Get("Origin")},
                                     {"token", req.headers.Has("X-CVA-Token")},
                                     {"body", req.body}};
        {
          std::lock_guard lock(*mu);
          std::ofstream(path, std::ios::app)
              << line.dump(-1, ' ', false, cv::base::Json::error_handler_t::replace) << "\n";
        }
        next(req, res);
      });
}

// The commands of the fixture's fake; false when line is none of them.
bool RunFakeCommand(const std::string& line, cv::apitest::FakeProfiles& fake,
                    cv::events::Bus& bus) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "patch") {
    std::string text;
    std::getline(in >> std::ws, text);
    cv::base::Result<cv::base::Json> patch = cv::base::Parse(text);
    if (!patch.ok()) {
      fmt::print(stderr, "apitestd: patch: {}\n", patch.error());
      return true;
    }
    for (cv::profshared::Profile& profile : fake.Patch(*patch)) {
      const std::string subject = profile.subject;
      bus.PublishAsync({std::string(cv::profiles::kEventProfileUpdated),
                        subject,
                        {},
                        std::make_shared<cv::profiles::ProfilePayload>(std::move(profile))});
    }
  } else if (command == "create") {
    std::string id, name;
    in >> id >> name;
    bus.PublishAsync({"profile.created",
                      "",
                      {},
                      std::make_shared<cv::profiles::ProfilePayload>(fake.AddProfile(id, name))});
  } else if (command == "node") {
    std::string profile_id, name;
    in >> profile_id >> name;
    fake.AddNode(profile_id, name);
  } else if (command == "endnodes") {
    fake.EndNodeFeeds();
  } else {
    return false;
  }
  return true;
}

void RunCommand(const std::string& line, cv::profiles::ProfilesRecordsAPI& records,
                cv::profiles::ProfilesLifecycleAPI& lifecycle) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "rename") {
    std::string name;
    in >> name;
    auto list = records.ListProfiles(cv::base::Background());
    if (!list.ok() || list->empty()) return;
    auto renamed = lifecycle.UpdateProfile(cv::base::Background(), list->front().id,
                                           cv::profshared::UpdateProfile{.name = name});
    if (!renamed.ok()) fmt::print(stderr, "apitestd: rename: {}\n", renamed.error());
  } else if (command == "log") {
    std::string subject, logger, level_text, message;
    in >> subject >> logger >> level_text;
    std::getline(in >> std::ws, message);
    auto level = cv::logging::ParseLevel(level_text);
    if (!level.ok()) return;
    cv::logging::Logger log = cv::logging::NewLogger(logger);
    if (subject != "-") log = log.WithSubject(subject);
    log.Log(*level, message);
  } else if (command == "flood") {
    int count = 0;
    in >> count;
    const cv::logging::Logger log = cv::logging::NewLogger("FLOOD");
    const std::string message(200, 'f');
    for (int i = 0; i < count; ++i) log.Debug(message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("local API test daemon");
  cv::system::SystemCfg cfg;
  cfg.version = "0.0.0-test";
  cv::api::ServerLimits limits;
  int header_ms = 0, idle_ms = 0, handshake_ms = 0, write_ms = 0, keep_alive_ms = 0;
  std::string log_level = "info";
  bool fixed_route = false;
  bool ui = false;
  cv::filestore::FolderSettings folders = cv::filestore::DefaultFolderSettings();
  app.add_option("--endpoint", cfg.ctrl_socket_url, "unix://, http:// or https:// URL")->required();
  app.add_option("--base-path", cfg.ctrl_socket_base_path, "API base path");
  app.add_flag("--multi-user", cfg.multi_user, "sign-in mode");
  app.add_option("--config-dir", cfg.system_config_dir, "system configuration folder");
  app.add_option("--users-root", folders.users_root, "folder of the users' home folders");
  app.add_option("--log-level", log_level, "level of the console log");
  app.add_option("--header-timeout-ms", header_ms, "header time-out (0: default)");
  app.add_option("--idle-timeout-ms", idle_ms, "keep-alive idle time-out (0: default)");
  app.add_option("--handshake-timeout-ms", handshake_ms, "TLS handshake time-out (0: default)");
  app.add_option("--write-timeout-ms", write_ms, "stalled write time-out (0: default)");
  app.add_option("--keep-alive-ms", keep_alive_ms, "stream keep-alive interval (0: default)");
  app.add_flag("--fixed-route", fixed_route,
               "GET /fixed answers a fixed text on the same session code (benchmark baseline)");
  app.add_flag("--ui", ui, "serve the web UI under the base path");
  std::string fixture_path, calls_path, requests_path;
  app.add_option("--fixture", fixture_path, "fake profiles manager from this fixture file");
  app.add_option("--calls", calls_path, "append each call of the fake manager to this file");
  app.add_option("--requests", requests_path, "append each routed request to this file");
  app.add_option("--diagnostics-limit", limits.diagnostics_limit,
                 "largest compressed diagnostics report");
  CLI11_PARSE(app, argc, argv);
  cv::filestore::SetFolderSettings(folders);
  auto level = cv::logging::ParseLevel(log_level);
  if (!level.ok()) {
    fmt::print(stderr, "apitestd: {}\n", level.error());
    return 1;
  }
  cv::logging::InitLogger({cv::logging::WithLevel(*level)});
  using std::chrono::milliseconds;
  if (header_ms > 0) limits.header_timeout = milliseconds(header_ms);
  if (idle_ms > 0) limits.idle_timeout = milliseconds(idle_ms);
  if (handshake_ms > 0) limits.tls_handshake_timeout = milliseconds(handshake_ms);
  if (write_ms > 0) limits.write_timeout = milliseconds(write_ms);
  if (keep_alive_ms > 0) limits.stream_keep_alive = milliseconds(keep_alive_ms);

  // SIGTERM and SIGINT end the process through one thread, after the fixture's folder is gone;
  // blocked here, so every thread started later leaves them to it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  cv::system::System system(cfg);
  cv::profiles::testing::SingleUserFixture single_user;
  std::thread([stop_signals, dir = single_user.dir] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::_Exit(128 + signal);
  }).detach();
  std::unique_ptr<cv::usersettings::Store> store = cv::usersettings::NewStore(cfg);
  cv::profiles::ProfilesFaces profiles(&single_user.Manager());
  cv::usersettings::UserSettingsAPI* settings = store.get();
  std::shared_ptr<cv::apitest::FakeProfiles> fake;
  auto fake_settings = std::make_shared<cv::apitest::FakeSettings>();
  if (!fixture_path.empty()) {
    cv::base::Result<cv::base::Json> fixture = ReadFixture(fixture_path);
    if (!fixture.ok()) {
      fmt::print(stderr, "apitestd: {}\n", fixture.error());
      return 1;
    }
    fake = std::make_shared<cv::apitest::FakeProfiles>(
        *fixture, std::make_shared<cv::apitest::CallLog>(calls_path), fake_settings);
    profiles = cv::apitest::FixtureFaces(*fake, *fixture);
    settings = fake_settings.get();
  }
  auto server = cv::api::Server::NewServer(cfg,
                                           {.profiles = profiles,
                                            .user_settings = *settings,
                                            .system = system,
                                            .bus = single_user.bus.get()},
                                           limits);
  if (!server.ok()) {
    fmt::print(stderr, "apitestd: {}\n", server.error());
    return 1;
  }
  if (!requests_path.empty()) RecordRequests((*server)->RootRouter(), requests_path);
  if (fixed_route) {
    (*server)->RootRouter().Handle("GET", "/fixed", [](cv::api::Request&, cv::api::Response& res) {
      res.headers.Set("Content-Type", "text/plain");
      res.body = "ok\n";
    });
  }
  if (ui) {
    if (cv::base::Error err =
            cv::webui::AttachWebUI({.router = &(*server)->RootRouter(),
                                    .ctrl_socket_base_path = cfg.ctrl_socket_base_path,
                                    .ctrl_socket_url = cfg.ctrl_socket_url})) {
      fmt::print(stderr, "apitestd: {}\n", err);
      return 1;
    }
  }
  fmt::print("listening {}\n", (*server)->LocalPort());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (fake != nullptr && RunFakeCommand(line, *fake, *single_user.bus)) continue;
    RunCommand(line, *profiles.records, *profiles.lifecycle);
  }
  // The server lives until the process ends, which skips the fixture's clean-up: its folder
  // goes here.
  std::error_code ignored;
  std::filesystem::remove_all(single_user.dir, ignored);
  std::_Exit(0);
}
