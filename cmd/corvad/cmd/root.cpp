#include "cmd/corvad/cmd/root.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/corvad/cmd/run.h"
#include "pkg/build/build.h"
#include "pkg/config/args.h"

namespace cv::corvad {
namespace {

constexpr char kCommandName[] = "corvad";
constexpr char kDescription[] =
    "Corvanet spans an overlay network across distributed\nmachines. This application connects "
    "this node to such a corva\nnetwork. Use the 'corva' CLI application to control this daemon.";

}  // namespace

base::Error Execute(const base::Context& ctx, const std::vector<std::string>& argv,
                    const Deps& deps) {
  CLI::App command(kDescription, kCommandName);
  command.set_version_flag("--version",
                           fmt::format("{} version {}", kCommandName, build::GetInfo().version));
  config::Args args = config::NewArgs();
  config::DefineCommandFlags(command, args);
  // Left over for the refusal below: the command takes no positional argument.
  command.allow_extras();

  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last to first
  try {
    command.parse(rest);
  } catch (const CLI::Success& e) {  // --help and --version: printed, nothing to run
    command.exit(e);
    return {};
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << command.help();
    return base::Error::New(e.what());
  }
  if (const std::vector<std::string> extra = command.remaining(); !extra.empty()) {
    base::Error err = extra.front().starts_with("-")
                          ? base::Errorf("unknown flag: {}", extra.front())
                          : base::Errorf("unknown command {} for {}", base::Quote(extra.front()),
                                         base::Quote(kCommandName));
    std::cerr << "Error: " << err.Message() << "\n" << command.help();
    return err;
  }
  config::ReadEnv(command, args);
  return run(ctx, args, deps);
}

}  // namespace cv::corvad
