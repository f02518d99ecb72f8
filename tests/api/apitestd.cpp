// A local API server for tests: the real server on the endpoint given, over a single-user
// profiles manager on a fake runtime and the user settings store of the configuration, or with
// --fixture over the fake profiles manager and settings store of that fixture file (see
// fake_profiles.h; --calls appends one JSON line per call to the file named), until standard
// input ends. Prints "listening <port>" once it serves.
#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "pkg/api/server.h"
#include "pkg/filestore/folder_settings.h"
#include "pkg/profiles/profiles_testing.h"
#include "pkg/system/system.h"
#include "pkg/usersettings/usersettings.h"
#include "tests/api/fake_profiles.h"

namespace {

cv::base::Result<cv::base::Json> ReadFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) return cv::base::Errorf("cannot read fixture {}", path);
  std::stringstream text;
  text << in.rdbuf();
  return cv::base::Parse(text.str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("local API test daemon");
  cv::system::SystemCfg cfg;
  cfg.version = "0.0.0-test";
  cv::api::ServerLimits limits;
  int header_timeout_ms = 0;
  cv::filestore::FolderSettings folders = cv::filestore::DefaultFolderSettings();
  app.add_option("--endpoint", cfg.ctrl_socket_url, "unix://, http:// or https:// URL")->required();
  app.add_option("--base-path", cfg.ctrl_socket_base_path, "API base path");
  app.add_flag("--multi-user", cfg.multi_user, "sign-in mode");
  app.add_option("--config-dir", cfg.system_config_dir, "system configuration folder");
  app.add_option("--users-root", folders.users_root, "folder of the users' home folders");
  app.add_option("--header-timeout-ms", header_timeout_ms, "header time-out (0: default)");
  std::string fixture_path, calls_path;
  app.add_option("--fixture", fixture_path, "fake profiles manager from this fixture file");
  app.add_option("--calls", calls_path, "append each call of the fake manager to this file");
  app.add_option("--diagnostics-limit", limits.diagnostics_limit,
                 "largest compressed diagnostics report");
  CLI11_PARSE(app, argc, argv);
  cv::filestore::SetFolderSettings(folders);
  if (header_timeout_ms > 0) limits.header_timeout = std::chrono::milliseconds(header_timeout_ms);

  cv::system::System system(cfg);
  cv::profiles::testing::SingleUserFixture single_user;
  std::unique_ptr<cv::usersettings::Store> store = cv::usersettings::NewStore(cfg);
  cv::profiles::ProfilesAPI* profiles = &single_user.Manager();
  cv::usersettings::UserSettingsAPI* settings = store.get();
  std::shared_ptr<cv::profiles::ProfilesAPI> fake;
  auto fake_settings = std::make_shared<cv::apitest::FakeSettings>();
  if (!fixture_path.empty()) {
    cv::base::Result<cv::base::Json> fixture = ReadFixture(fixture_path);
    if (!fixture.ok()) {
      fmt::print(stderr, "apitestd: {}\n", fixture.error());
      return 1;
    }
    fake = cv::apitest::NewFakeProfiles(
        *fixture, std::make_shared<cv::apitest::CallLog>(calls_path), fake_settings);
    profiles = fake.get();
    settings = fake_settings.get();
  }
  auto server = cv::api::Server::NewServer(
      cfg, {.profiles = *profiles, .user_settings = *settings, .system = system}, limits);
  if (!server.ok()) {
    fmt::print(stderr, "apitestd: {}\n", server.error());
    return 1;
  }
  fmt::print("listening {}\n", (*server)->LocalPort());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // The server lives until the process ends.
  std::_Exit(0);
}
