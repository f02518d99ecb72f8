#include "cmd/corva/cmd/root.h"

#include <unistd.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/completion.h"
#include "cmd/corva/cmd/conntrack.h"
#include "cmd/corva/cmd/devices.h"
#include "cmd/corva/cmd/diagnostics.h"
#include "cmd/corva/cmd/dns_status.h"
#include "cmd/corva/cmd/events.h"
#include "cmd/corva/cmd/execute.h"
#include "cmd/corva/cmd/logs.h"
#include "cmd/corva/cmd/networks.h"
#include "cmd/corva/cmd/parser.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/reachability.h"
#include "cmd/corva/cmd/routes.h"
#include "cmd/corva/cmd/sanitize.h"
#include "cmd/corva/cmd/security.h"
#include "cmd/corva/cmd/status.h"
#include "cmd/corva/cmd/targets.h"
#include "cmd/corva/cmd/terminal.h"
#include "cmd/corva/cmd/up.h"
#include "cmd/corva/cmd/usage_error.h"
#include "cmd/corva/cmd/version.h"
#include "pkg/build/build.h"

namespace cv::corva {
namespace {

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
      DeleteCommand(),   JoinCommand(),        ListCommand(),         RenameCommand(),
      ShowCommand(),     DownCommand(),        UpCommand(),           ConntrackCommand(),
      DeviceCommand(),   DNSCommand(),         FirewallCommand(),     NATCommand(),
      SecurityCommand(), NetworkCommand(),     ReachabilityCommand(), RoutesCommand(),
      TargetCommand(),   DiagnosticsCommand(), EventsCommand(),       LogCommand(),
      VersionCommand(),  HelpCommand(),        CompletionCommand(),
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

namespace {

// The entry prints the message of Execute's error; agent messages in it are outside text.
class CleanedError final : public base::ErrorPayload {
 public:
  explicit CleanedError(base::Error wrapped) : wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return SanitizeText(wrapped_.Message()); }
  std::span<const base::Error> Causes() const override { return {&wrapped_, 1}; }

 private:
  base::Error wrapped_;
};

// The command's path with its use line, as in "corva rename CORVA NEW_NAME".
std::string UsageLine(const Invocation& inv) {
  const std::string path = inv.CommandPath();
  return path.substr(0, path.rfind(' ') + 1) + inv.command().use;
}

base::Error RunCommandLine(const base::Context& ctx, int argc, char** argv) {
  static const Command root = RootCommand();
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Writer out = Writer::ToFd(STDOUT_FILENO);
  if (!words.empty() && words.front() == "__complete") {
    return RunCompletionRequest(ctx, root, {words.begin() + 1, words.end()}, out);
  }
  base::Result<ParsedLine> parsed = ParseCommandLine(root, words, build::BuildStamp().version);
  if (!parsed.ok()) return parsed.error();
  if (parsed->print_only) return out.Write(parsed->text);
  Invocation inv{.ctx = ctx,
                 .path = std::move(parsed->path),
                 .args = std::move(parsed->args),
                 .flags = std::move(parsed->flags),
                 .out = out,
                 .err = Writer::ToFd(STDERR_FILENO),
                 .in_fd = STDIN_FILENO};
  inv.help = [help = parsed->help] { return help; };

  const Command& command = inv.command();
  if (command.args) {
    if (base::Error err = CheckArgs(*command.args, inv.args)) {
      return WrapUsageError(base::Errorf("{}\nUsage: {}", err, UsageLine(inv)));
    }
  }
  PrepareOutput(inv);
  std::unique_ptr<apiclient::Client> client;
  if (!CommandSkipsAPIClient(inv.path)) {
    auto connected = ConnectAPIClient(inv);
    if (!connected.ok()) return connected.error();
    client = std::move(*connected);
    inv.client = client.get();
  }
  const base::Error err = command.run(inv);
  // Signs out when the client holds tokens, also after a failed action.
  if (client) client->Close();
  return err;
}

}  // namespace

base::Error Execute(const base::Context& ctx, int argc, char** argv) {
  const base::Error err = RunCommandLine(ctx, argc, argv);
  if (!err) return err;
  return base::Error::From(std::make_shared<CleanedError>(err));
}

}  // namespace cv::corva
