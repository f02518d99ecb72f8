// A local API server for tests: the real server on the endpoint given, over a single-user
// profiles manager on a fake runtime and the user settings store of the configuration, until
// standard input ends. Prints "listening <port>" once it serves.
#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "pkg/api/server.h"
#include "pkg/profiles/profiles_testing.h"
#include "pkg/system/system.h"
#include "pkg/usersettings/usersettings.h"

int main(int argc, char** argv) {
  CLI::App app("local API test daemon");
  cv::system::SystemCfg cfg;
  cfg.version = "0.0.0-test";
  cv::api::ServerLimits limits;
  int header_timeout_ms = 0;
  app.add_option("--endpoint", cfg.ctrl_socket_url, "unix://, http:// or https:// URL")->required();
  app.add_option("--base-path", cfg.ctrl_socket_base_path, "API base path");
  app.add_flag("--multi-user", cfg.multi_user, "sign-in mode");
  app.add_option("--config-dir", cfg.system_config_dir, "system configuration folder");
  app.add_option("--header-timeout-ms", header_timeout_ms, "header time-out (0: default)");
  CLI11_PARSE(app, argc, argv);
  if (header_timeout_ms > 0) limits.header_timeout = std::chrono::milliseconds(header_timeout_ms);

  cv::system::System system(cfg);
  cv::profiles::testing::SingleUserFixture profiles;
  std::unique_ptr<cv::usersettings::Store> settings = cv::usersettings::NewStore(cfg);
  auto server = cv::api::Server::NewServer(
      cfg, {.profiles = profiles.Manager(), .user_settings = *settings, .system = system}, limits);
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
