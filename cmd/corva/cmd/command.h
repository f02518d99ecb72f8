// The command records of `corva`: each command is data (use line, help texts, group, argument
// rule, flags, action, completion) that the parser file turns into the command line parser.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corva/cmd/writer.h"

namespace cv::apiclient {
class Client;
}

namespace cv::corva {

// How many positional arguments a command takes; nullopt bounds are open. check, when set, is
// the command's own rule for the words, applied after the counts.
struct ArgRule {
  int min = 0;
  std::optional<int> max = 0;
  std::function<base::Error(const std::vector<std::string>& args)> check{};
};
ArgRule NoArgs();
ArgRule ExactArgs(int n);
ArgRule MaximumNArgs(int n);
ArgRule MinimumNArgs(int n);
ArgRule RangeArgs(int min, int max);
ArgRule ArbitraryArgs();

// The argument-count error of a rule, with the parser's texts, else the error of its check;
// success when args fit.
base::Error CheckArgs(const ArgRule& rule, const std::vector<std::string>& args);

enum class FlagKind { kSwitch, kText, kInt };

struct Invocation;
struct Completions;

struct FlagSpec {
  std::string name;
  FlagKind kind = FlagKind::kSwitch;
  std::string default_value{};
  std::string help{};
  char shorthand = 0;
  bool hidden = false;
  // Flags of the same command that the parser refuses beside this one.
  std::vector<std::string> excludes{};
  // Candidates for the flag's value.
  std::function<Completions(Invocation&, const std::vector<std::string>& args,
                            const std::string& typed)>
      complete{};
};

// A flag as given on the command line: set when its count is not 0.
struct FlagValue {
  std::size_t count = 0;
  std::string value{};
};

// What a completion function offers: "value" or "value\tdescription" lines and whether it
// failed (the error directive) or wants no file names (the default).
struct Completions {
  std::vector<std::string> values{};
  bool error = false;
};

struct Command {
  std::string use;  // its first word is the command's name
  std::vector<std::string> aliases{};
  std::string short_help{};
  std::string long_help{};
  std::string example{};
  std::string group{};
  std::map<std::string, std::string> annotations{};
  std::optional<ArgRule> args{};  // none: any arguments
  std::function<base::Error(Invocation&)> run{};
  std::function<Completions(Invocation&, const std::vector<std::string>& args,
                            const std::string& typed)>
      complete{};
  std::vector<FlagSpec> flags{};
  std::vector<Command> children{};
  bool hidden = false;
  // The root's command groups: ID and title, in the order the help lists them.
  std::vector<std::pair<std::string, std::string>> groups{};

  std::string Name() const;
  const Command* Child(const std::string& name_or_alias) const;
};

// The "--watch" switch of the views that can redraw themselves.
FlagSpec WatchFlag();
// A view without arguments whose only flag is "--watch".
Command WatchableLeaf(std::string use, std::string short_help, std::string long_help,
                      std::function<base::Error(Invocation&)> run);

// A command being run: its context, words, flags, streams and the process's API client.
struct Invocation {
  base::Context ctx{};
  std::vector<const Command*> path{};  // from the root to the command
  std::vector<std::string> args{};
  std::map<std::string, FlagValue> flags{};  // every flag of the command and its ancestors
  Writer out{};
  Writer err{};
  int in_fd = 0;
  apiclient::Client* client = nullptr;
  std::function<std::string()> help{};  // the command's help text

  const Command& command() const { return *path.back(); }
  // "corva target select": the names from the root.
  std::string CommandPath() const;
  bool FlagSet(const std::string& name) const;
  std::string FlagText(const std::string& name) const;
};

}  // namespace cv::corva
