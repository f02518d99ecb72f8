#include "cmd/corva/cmd/command.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "cmd/corva/cmd/usage_error.h"

namespace cv::corva {

base::Error WrapUsageError(const base::Error& err) {
  if (!err) return err;
  return base::Error::From(std::make_shared<UsageError>(err));
}

ArgRule NoArgs() { return ArgRule{0, 0}; }
ArgRule ExactArgs(int n) { return ArgRule{n, n}; }
ArgRule MaximumNArgs(int n) { return ArgRule{0, n}; }
ArgRule MinimumNArgs(int n) { return ArgRule{n, std::nullopt}; }
ArgRule RangeArgs(int min, int max) { return ArgRule{min, max}; }
ArgRule ArbitraryArgs() { return ArgRule{0, std::nullopt}; }

base::Error CheckArgs(const ArgRule& rule, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  if (rule.max && rule.min == *rule.max && n != rule.min) {
    return base::Errorf("accepts {} arg(s), received {}", rule.min, n);
  }
  if (rule.max && n > *rule.max) {
    if (rule.min == 0) return base::Errorf("accepts at most {} arg(s), received {}", *rule.max, n);
    return base::Errorf("accepts between {} and {} arg(s), received {}", rule.min, *rule.max, n);
  }
  if (n < rule.min) {
    if (rule.max) {
      return base::Errorf("accepts between {} and {} arg(s), received {}", rule.min, *rule.max, n);
    }
    return base::Errorf("requires at least {} arg(s), only received {}", rule.min, n);
  }
  if (rule.check) return rule.check(args);
  return {};
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

const Command* Command::Child(const std::string& name_or_alias) const {
  for (const Command& child : children) {
    if (child.Name() == name_or_alias) return &child;
    if (std::find(child.aliases.begin(), child.aliases.end(), name_or_alias) !=
        child.aliases.end()) {
      return &child;
    }
  }
  return nullptr;
}

std::string Invocation::CommandPath() const {
  std::string text;
  for (const Command* command : path) {
    if (!text.empty()) text += ' ';
    text += command->Name();
  }
  return text;
}

bool Invocation::FlagSet(const std::string& name) const {
  const auto it = flags.find(name);
  return it != flags.end() && it->second.count != 0;
}

std::string Invocation::FlagText(const std::string& name) const {
  const auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second.value;
}

FlagSpec WatchFlag() {
  return FlagSpec{"watch", FlagKind::kSwitch, "", "Update once a second until aborted"};
}

Command WatchableLeaf(std::string use, std::string short_help, std::string long_help,
                      std::function<base::Error(Invocation&)> run) {
  Command command;
  command.use = std::move(use);
  command.short_help = std::move(short_help);
  command.long_help = std::move(long_help);
  command.args = NoArgs();
  command.flags = {WatchFlag()};
  command.run = std::move(run);
  return command;
}

}  // namespace cv::corva
