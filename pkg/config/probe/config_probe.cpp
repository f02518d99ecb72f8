// Test tool: runs the daemon's three configuration steps on its own command line and
// environment and prints the outcome as JSON on standard output. On a configuration error it
// ends as the daemon does: "fatal config error: ..." on standard error, exit status 1.
//   config_probe [daemon flags]                   {"cfg", "warnings", "environ", "l4gwKeyLength"}
//   config_probe candidates [endpoint [folder]]   the client's endpoint list
// CONFIG_PROBE_PROGRAM_DATA sets the base of the first system folder candidate; unset, that
// candidate is left out, so the probe never touches the machine's own folders.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "logging/config.h"
#include "logging/logger.h"
#include "pkg/config/args.h"
#include "pkg/config/candidates.h"
#include "pkg/filestore/folder_settings.h"

extern char** environ;

namespace {

int PrintCandidates(int argc, char** argv) {
  const std::string endpoint = argc > 2 ? argv[2] : "";
  const std::string folder = argc > 3 ? argv[3] : "";
  std::cout << nlohmann::json(cv::config::ResolveControlSocketCandidates(endpoint, folder)).dump()
            << "\n";
  return 0;
}

int RunDaemonSteps(int argc, char** argv) {
  CLI::App command("corvad", "corvad");
  cv::config::Args args = cv::config::NewArgs();
  cv::config::DefineCommandFlags(command, args);
  try {
    command.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return command.exit(e);
  }
  cv::config::ReadEnv(command, args);
  auto resolved = args.ToSystemCfg("probe");
  if (!resolved.ok()) {
    std::cerr << "fatal config error: " << resolved.error().Message() << "\n";
    return 1;
  }
  cv::logging::InitLogger({cv::logging::WithLevel(resolved->cfg.log_level)});
  const cv::logging::Logger logger = cv::logging::NewLogger("Init");
  for (const std::string& warning : resolved->warnings) logger.Warn(warning);
  logger.Infof("Configuration: {}", resolved->cfg);

  nlohmann::ordered_json out;
  out["cfg"] = resolved->cfg;
  out["warnings"] = resolved->warnings;
  out["environ"] = nlohmann::ordered_json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string pair = *entry;
    const std::size_t equals = pair.find('=');
    out["environ"][pair.substr(0, equals)] =
        equals == std::string::npos ? "" : pair.substr(equals + 1);
  }
  out["l4gwKeyLength"] = resolved->cfg.l4gw_api_key.size();
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program_data = std::getenv("CONFIG_PROBE_PROGRAM_DATA");
  cv::filestore::FolderSettings settings = cv::filestore::GetFolderSettings();
  settings.program_data_dir = program_data != nullptr ? program_data : "";
  cv::filestore::SetFolderSettings(settings);
  if (argc > 1 && std::string(argv[1]) == "candidates") return PrintCandidates(argc, argv);
  return RunDaemonSteps(argc, argv);
}
