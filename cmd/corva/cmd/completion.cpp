#include "cmd/corva/cmd/completion.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/sanitize.h"

namespace cv::corva {
namespace {

constexpr int kDirectiveError = 1;
constexpr int kDirectiveNoFileComp = 4;
constexpr auto kCompletionDiscoveryLimit = std::chrono::seconds(1);

// Each script hands the words before the cursor and the word being typed to `__complete` and
// offers its "value<TAB>description" lines; a last line ":N" carries the directive.
constexpr const char* kBashScript = R"(# bash completion for corva
_corva_complete() {
  local cur="${COMP_WORDS[COMP_CWORD]}" line values=() IFS=$'\n'
  local out
  out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null) || return
  for line in $out; do
    [[ $line == :* ]] && continue
    values+=("${line%%$'\t'*}")
  done
  COMPREPLY=("${values[@]}")
}
complete -o default -F _corva_complete corva
)";

constexpr const char* kZshScript = R"(#compdef corva
_corva() {
  local -a values
  local line
  for line in "${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)}"; do
    [[ $line == :* ]] && continue
    values+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
  done
  _describe 'corva' values
}
compdef _corva corva
)";

constexpr const char* kFishScript = R"(# fish completion for corva
function __corva_complete
    set -l words (commandline -opc)
    set -l typed (commandline -ct)
    for line in ($words[1] __complete $words[2..-1] $typed 2>/dev/null)
        string match -q -- ':*' $line; and continue
        echo $line
    end
end
complete -c corva -f -a '(__corva_complete)'
)";

constexpr const char* kPowerShellScript = R"(# powershell completion for corva
Register-ArgumentCompleter -Native -CommandName 'corva' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @($CommandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { "$_" })
    if ($WordToComplete -ne '') { $words = @($words | Select-Object -SkipLast 1) }
    & corva __complete @words $WordToComplete 2>$null | ForEach-Object {
        if ($_ -like ':*') { return }
        $value, $description = $_ -split "`t", 2
        if (-not $description) { $description = $value }
        [System.Management.Automation.CompletionResult]::new($value, $value, 'ParameterValue', $description)
    }
}
)";

Command ScriptCommand(const char* shell, const char* script) {
  Command c;
  c.use = shell;
  c.short_help = fmt::format("Generate the autocompletion script for {}", shell);
  c.args = NoArgs();
  c.run = [script](Invocation& inv) { return inv.out.Write(script); };
  return c;
}

// The flag of the path that a word names, if any; words after "--" are arguments.
const FlagSpec* FindFlag(const std::vector<const Command*>& path, const std::string& word) {
  std::string name = word.substr(word.find_first_not_of('-'));
  name = name.substr(0, name.find('='));
  for (const Command* command : path) {
    for (const FlagSpec& flag : command->flags) {
      if (flag.name == name || (word.size() == 2 && flag.shorthand == word[1])) return &flag;
    }
  }
  return nullptr;
}

}  // namespace

Command CompletionCommand() {
  Command c;
  c.use = "completion";
  c.short_help = "Generate the autocompletion script for the specified shell";
  c.children = {ScriptCommand("bash", kBashScript), ScriptCommand("zsh", kZshScript),
                ScriptCommand("fish", kFishScript), ScriptCommand("powershell", kPowerShellScript)};
  return c;
}

base::Error RunCompletionRequest(const base::Context& ctx, const Command& root,
                                 const std::vector<std::string>& words, const Writer& out) {
  if (words.empty()) return out.Write(fmt::format(":{}\n", kDirectiveNoFileComp));
  const std::string& typed = words.back();
  Invocation inv{.ctx = ctx, .path = {&root}, .out = out, .err = out, .in_fd = -1};
  const FlagSpec* value_of = nullptr;  // the flag whose value is being typed
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() > 1 && word[0] == '-') {
      const FlagSpec* flag = FindFlag(inv.path, word);
      if (flag == nullptr || flag->kind == FlagKind::kSwitch) continue;
      const std::size_t eq = word.find('=');
      std::string value = eq != std::string::npos ? word.substr(eq + 1) : std::string();
      if (eq == std::string::npos && i + 2 == words.size()) value_of = flag;
      if (eq == std::string::npos && i + 2 < words.size()) value = words[++i];
      inv.flags[flag->name] = FlagValue{1, value};
      continue;
    }
    const Command* child = inv.args.empty() ? inv.path.back()->Child(word) : nullptr;
    if (child != nullptr) {
      inv.path.push_back(child);
    } else {
      inv.args.push_back(word);
    }
  }

  const Command& command = *inv.path.back();
  Completions completions;
  const auto complete_with = [&](const auto& complete) {
    auto client = ConnectAPIClient(inv, kCompletionDiscoveryLimit);
    if (!client.ok()) {
      completions.error = true;
      return;
    }
    inv.client = client->get();
    completions = complete(inv, inv.args, typed);
    (*client)->Close();
  };
  if (value_of != nullptr) {
    if (value_of->complete) complete_with(value_of->complete);
  } else if (!command.children.empty()) {
    std::set<std::string> seen;
    for (const Command& child : command.children) {
      if (!child.hidden) {
        AppendCompletionValue(completions.values, seen, child.Name(), child.short_help, typed);
      }
    }
  } else if (command.complete) {
    complete_with(command.complete);
  }
  std::string text;
  for (const std::string& value : completions.values) {
    const std::size_t tab = value.find('\t');
    text += SanitizeCompletionText(value.substr(0, tab));
    if (tab != std::string::npos) text += "\t" + SanitizeCompletionText(value.substr(tab + 1));
    text += "\n";
  }
  text += fmt::format(":{}\n", completions.error ? kDirectiveError : kDirectiveNoFileComp);
  return out.Write(text);
}

}  // namespace cv::corva
