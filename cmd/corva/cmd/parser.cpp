#include "cmd/corva/cmd/parser.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/strings.h"
#include "cmd/corva/cmd/usage_error.h"

namespace cv::corva {
namespace {

constexpr std::string_view kAdditionalGroup = "Additional Commands";
constexpr std::string_view kAvailableGroup = "Available Commands";

struct BoundFlag {
  const FlagSpec* spec = nullptr;
  CLI::Option* option = nullptr;
  std::string text{};
  long long number = 0;
};

struct Node {
  const Command* command = nullptr;
  const Node* parent = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::string> args{};
  std::deque<BoundFlag> flags{};  // stable addresses: CLI11 stores into them
};

// The help heading a command is listed under: its group's title (without the colon CLI11 adds).
std::string GroupTitle(const Command& parent, const Command& command) {
  if (command.hidden) return "";
  for (const auto& [id, title] : parent.groups) {
    if (id == command.group) return title.substr(0, title.rfind(':'));
  }
  return std::string(parent.groups.empty() ? kAvailableGroup : kAdditionalGroup);
}

// The sub-commands group by group in the parent's group order, then the ungrouped ones, each
// group by name: CLI11 lists groups in the order it first meets them.
std::vector<const Command*> HelpOrder(const Command& parent) {
  std::vector<const Command*> order;
  const auto add_group = [&](const std::string& id) {
    const std::size_t first = order.size();
    for (const Command& child : parent.children) {
      if (child.group == id) order.push_back(&child);
    }
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(first), order.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  };
  for (const auto& group : parent.groups) add_group(group.first);
  for (const Command& child : parent.children) {
    const bool grouped = std::any_of(parent.groups.begin(), parent.groups.end(),
                                     [&](const auto& group) { return group.first == child.group; });
    if (grouped || std::find(order.begin(), order.end(), &child) != order.end()) continue;
    add_group(child.group);
  }
  return order;
}

std::string Footer(const Command& command) {
  std::string footer = command.long_help;
  if (!command.example.empty()) {
    if (!footer.empty()) footer += "\n\n";
    footer += "Examples:\n" + command.example;
  }
  return footer;
}

// The parser tree mirrors the records; each node keeps what CLI11 stored for its command.
class Tree {
 public:
  explicit Tree(const Command& root, std::string_view version) {
    app_ = std::make_unique<CLI::App>(root.short_help, root.Name());
    app_->set_help_flag("-h,--help", "help for " + root.Name());
    if (!version.empty()) {
      app_->set_version_flag("--version", fmt::format("{} version {}", root.Name(), version),
                             "version for " + root.Name());
    }
    app_->fallthrough();
    Bind(root, nullptr, app_.get());
  }

  CLI::App& app() { return *app_; }

  const Node* Find(const CLI::App* app) const {
    for (const Node& node : nodes_) {
      if (node.app == app) return &node;
    }
    return nullptr;
  }

  // The deepest command the parse selected.
  const Node& Selected() const {
    const CLI::App* app = app_.get();
    for (;;) {
      const auto chosen = app->get_subcommands();
      if (chosen.empty()) break;
      app = chosen.front();
    }
    return *Find(app);
  }

 private:
  void Bind(const Command& command, const Node* parent, CLI::App* app) {
    Node& node = nodes_.emplace_back();
    node.command = &command;
    node.parent = parent;
    node.app = app;
    app->footer(Footer(command));
    // Each command picks at most one sub-command, so words after a command never select a
    // command higher up the tree: they are arguments.
    app->require_subcommand(0, 1);
    app->add_option("args", node.args)->group("");
    for (const FlagSpec& spec : command.flags) {
      BoundFlag& flag = node.flags.emplace_back();
      flag.spec = &spec;
      std::string names = "--" + spec.name;
      if (spec.shorthand != 0) names = fmt::format("-{},{}", spec.shorthand, names);
      switch (spec.kind) {
        case FlagKind::kSwitch:
          flag.option = app->add_flag(names, spec.help);
          break;
        case FlagKind::kText:
          flag.text = spec.default_value;
          flag.option = app->add_option(names, flag.text, spec.help);
          break;
        case FlagKind::kInt:
          flag.number = spec.default_value.empty() ? 0 : std::stoll(spec.default_value);
          flag.option = app->add_option(names, flag.number, spec.help);
          break;
      }
      if (!spec.default_value.empty()) flag.option->default_str(spec.default_value);
      if (spec.hidden) flag.option->group("");
    }
    for (const BoundFlag& flag : node.flags) {
      for (const std::string& other : flag.spec->excludes) {
        for (const BoundFlag& candidate : node.flags) {
          if (candidate.spec->name == other) flag.option->excludes(candidate.option);
        }
      }
    }
    for (const Command* child_ptr : HelpOrder(command)) {
      const Command& child = *child_ptr;
      CLI::App* sub = app->add_subcommand(child.Name(), child.short_help);
      sub->set_help_flag("-h,--help", "help for " + child.Name());
      for (const std::string& alias : child.aliases) sub->alias(alias);
      sub->group(GroupTitle(command, child));
      Bind(child, &node, sub);
    }
  }

  std::unique_ptr<CLI::App> app_;
  std::deque<Node> nodes_;
};

std::vector<const Command*> PathOf(const Node& node) {
  std::vector<const Command*> path;
  for (const Node* n = &node; n != nullptr; n = n->parent) path.insert(path.begin(), n->command);
  return path;
}

std::string PathText(const std::vector<const Command*>& path) {
  std::string text;
  for (const Command* command : path) text += (text.empty() ? "" : " ") + command->Name();
  return text;
}

std::string HelpOf(const Node& node) {
  std::vector<const Command*> path = PathOf(node);
  path.pop_back();
  return node.app->help(PathText(path));
}

std::map<std::string, FlagValue> FlagsOf(const Node& selected) {
  std::map<std::string, FlagValue> flags;
  for (const Node* n = &selected; n != nullptr; n = n->parent) {
    for (const BoundFlag& flag : n->flags) {
      if (flags.count(flag.spec->name) != 0) continue;
      FlagValue value;
      value.count = flag.option->count();
      switch (flag.spec->kind) {
        case FlagKind::kSwitch:
          value.value = value.count != 0 ? "true" : "false";
          break;
        case FlagKind::kText:
          value.value = flag.text;
          break;
        case FlagKind::kInt:
          value.value = std::to_string(flag.number);
          break;
      }
      flags.emplace(flag.spec->name, std::move(value));
    }
  }
  return flags;
}

// `help [COMMAND...]`: the help of the named command, or of the deepest one that exists.
const Node* HelpTarget(const Tree& tree, const Node& root, const std::vector<std::string>& words) {
  const Node* node = &root;
  for (const std::string& word : words) {
    const Command* child = node->command->Child(word);
    if (child == nullptr) break;
    for (const CLI::App* sub : node->app->get_subcommands({})) {
      const Node* candidate = tree.Find(sub);
      if (candidate != nullptr && candidate->command == child) node = candidate;
    }
  }
  return node;
}

}  // namespace

base::Result<ParsedLine> ParseCommandLine(const Command& root,
                                          const std::vector<std::string>& words,
                                          std::string_view version) {
  Tree tree(root, version);
  std::vector<const char*> argv{"corva"};
  for (const std::string& word : words) argv.push_back(word.c_str());
  ParsedLine parsed;
  try {
    tree.app().parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForVersion& version_call) {
    parsed.print_only = true;
    parsed.text = std::string(version_call.what()) + "\n";
    return parsed;
  } catch (const CLI::CallForHelp&) {
    parsed.print_only = true;
    parsed.text = HelpOf(tree.Selected());
    return parsed;
  } catch (const CLI::CallForAllHelp&) {
    parsed.print_only = true;
    parsed.text = HelpOf(tree.Selected());
    return parsed;
  } catch (const CLI::ParseError& error) {
    return WrapUsageError(base::Error::New(error.what()));
  }

  const Node& selected = tree.Selected();
  parsed.path = PathOf(selected);
  parsed.args = selected.args;
  parsed.flags = FlagsOf(selected);
  parsed.help = HelpOf(selected);
  const Command& command = *selected.command;
  if (command.Name() == "help" && selected.parent != nullptr &&
      selected.parent->parent == nullptr) {
    parsed.print_only = true;
    parsed.text = HelpOf(*HelpTarget(tree, *selected.parent, parsed.args));
    return parsed;
  }
  if (!command.run && !parsed.args.empty()) {
    const std::string path = PathText(parsed.path);
    return base::Errorf("unknown command {} for {}\nRun '{} --help' for usage.",
                        base::Quote(parsed.args.front()), base::Quote(path), path);
  }
  if (!command.run) {
    parsed.print_only = true;
    parsed.text = parsed.help;
  }
  return parsed;
}

}  // namespace cv::corva
