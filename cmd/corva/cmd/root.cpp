#include "cmd/corva/cmd/root.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/corva/cmd/execute.h"
#include "cmd/corva/cmd/parser.h"
#include "cmd/corva/cmd/terminal.h"
#include "cmd/corva/cmd/usage_error.h"
#include "cmd/corva/cmd/version.h"
#include "pkg/build/build.h"

namespace cv::corva {
namespace {

// A command that only groups others: alone it shows the help.
Command Group(std::string use, std::vector<std::string> aliases, std::string group,
              std::string short_help) {
  Command command;
  command.use = std::move(use);
  command.aliases = std::move(aliases);
  command.group = std::move(group);
  command.short_help = std::move(short_help);
  return command;
}

Command HelpCommand() {
  Command command;
  command.use = "help [command]";
  command.short_help = "Help about any command";
  return command;
}

}  // namespace

Command RootCommand() {
  Command root;
  root.use = "corva";
  root.short_help = "Control this node in a Corvanet overlay network";
  root.long_help = "Control the local corvad daemon and this node's Corvanet overlay networks.";
  root.flags = {
      FlagSpec{"socket", FlagKind::kText, "", "Control endpoint; auto-detected when empty"},
      FlagSpec{"config-dir", FlagKind::kText, "", "Configuration directory containing corvad.env"},
  };
  root.groups = {
      {"management", "Management Commands:"},
      {"connectivity", "Connectivity Commands:"},
      {"network", "Network Commands:"},
      {"diagnostics", "Diagnostics Commands:"},
  };
  root.children = {
      Group("conntrack", {"ct"}, "network", "Show shared connection-tracking diagnostics"),
      Group("device", {}, "network",
            "Show discovered devices and TCP services on attached networks"),
      Group("dns", {}, "network", "Show DNS diagnostics for the current corva"),
      Group("firewall", {"fw"}, "network", "Show firewall diagnostics for the current corva"),
      Group("nat", {}, "network", "Show NAT diagnostics for the current corva"),
      Group("security", {"sec"}, "network", "Show security diagnostics for the current corva"),
      VersionCommand(),
      HelpCommand(),
  };
  return root;
}

bool CommandSkipsAPIClient(const std::vector<const Command*>& path) {
  if (path.size() == 2 && path.back()->Name() == "log") return true;
  for (const Command* command : path) {
    const std::string name = command->Name();
    if (name == "help" || name == "completion" || name.rfind("__complete", 0) == 0) return true;
    const auto it = command->annotations.find("skipAPIClient");
    if (it != command->annotations.end() && it->second == "true") return true;
  }
  return false;
}

base::Error Execute(const base::Context& ctx, int argc, char** argv) {
  static const Command root = RootCommand();
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  base::Result<ParsedLine> parsed = ParseCommandLine(root, words, build::BuildStamp().version);
  if (!parsed.ok()) return parsed.error();
  Invocation inv{ctx,
                 std::move(parsed->path),
                 std::move(parsed->args),
                 std::move(parsed->flags),
                 Writer::ToFd(STDOUT_FILENO),
                 Writer::ToFd(STDERR_FILENO),
                 STDIN_FILENO,
                 nullptr,
                 {}};
  if (parsed->print_only) return inv.out.Write(parsed->text);
  inv.help = [help = parsed->help] { return help; };

  const Command& command = inv.command();
  if (command.args) CV_RETURN_IF_ERROR(WrapUsageError(CheckArgs(*command.args, inv.args)));
  PrepareOutput(inv);
  return command.run(inv);
}

}  // namespace cv::corva
