#include "cmd/corva/cmd/targets.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/usage_error.h"
#include "cmd/corva/cmd/watch.h"

namespace cv::corva {
namespace {

base::Error SendSelection(const Invocation& inv, const std::string& profile_id,
                          const std::vector<std::string>& ids) {
  runshared::ConnectivityTargetUpdate update;
  update.selection.selected_target_ids = ids;
  auto answer = API(inv).SetProfileConnectivityTargets(inv.ctx, profile_id, update);
  if (!answer.ok()) return answer.error();
  return PrintTargetSelection(inv.out, answer->target_groups,
                              answer->selection.selected_target_ids);
}

base::Error RunMutation(Invocation& inv, TargetMutation kind) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  if (kind == TargetMutation::kClear) return SendSelection(inv, profile->id, {});
  auto snapshot = API(inv).GetProfileConnectivityTargets(inv.ctx, profile->id);
  if (!snapshot.ok()) return snapshot.error();
  const std::vector<std::string>& current = snapshot->selection.selected_target_ids;
  auto next = BuildTargetSelection(snapshot->target_groups, current, kind, inv.args);
  if (!next.ok()) return next.error();
  if (kind != TargetMutation::kSet && *next == current) {
    return PrintTargetSelection(inv.out, snapshot->target_groups, current);
  }
  return SendSelection(inv, profile->id, *next);
}

base::Error RunTargetList(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto snapshot = API(inv).GetProfileConnectivityTargets(ctx, profile->id);
    if (!snapshot.ok()) return snapshot.error();
    return PrintTargetList(inv.out, snapshot->target_groups,
                           snapshot->selection.selected_target_ids);
  });
}

std::function<Completions(Invocation&, const std::vector<std::string>&, const std::string&)>
CompleteCurrentTargets(TargetFilter filter) {
  return [filter](Invocation& inv, const std::vector<std::string>& args, const std::string& typed) {
    auto profile = GetCurrentProfile(inv);
    if (!profile.ok()) return Completions{{}, true};
    auto snapshot = API(inv).GetProfileConnectivityTargets(inv.ctx, profile->id);
    if (!snapshot.ok()) return Completions{{}, true};
    return CompleteTargetIDs(*snapshot, args, typed, filter);
  };
}

Command Mutation(std::string use, std::string short_help, std::string long_help,
                 TargetMutation kind, std::optional<TargetFilter> filter) {
  Command c;
  c.use = std::move(use);
  c.short_help = std::move(short_help);
  c.long_help = std::move(long_help);
  c.args = kind == TargetMutation::kClear ? NoArgs() : MinimumNArgs(1);
  c.run = [kind](Invocation& inv) { return RunMutation(inv, kind); };
  if (filter) c.complete = CompleteCurrentTargets(*filter);
  return c;
}

}  // namespace

std::vector<std::string> CompactTargetIDsLast(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (seen.insert(*it).second) out.insert(out.begin(), *it);
  }
  return out;
}

base::Result<std::vector<std::string>> BuildTargetSelection(const TargetGroups& groups,
                                                            const std::vector<std::string>& current,
                                                            TargetMutation kind,
                                                            const std::vector<std::string>& args) {
  const TargetCatalog catalog = NewTargetCatalog(groups);
  std::vector<std::string> resolved;
  for (const std::string& arg : args) {
    auto id = ResolveTargetArgument(arg, catalog);
    if (!id.ok()) return id.error();
    resolved.push_back(*id);
  }
  for (const std::string& id : resolved) {
    const TargetCatalogEntry& entry = catalog.entries[catalog.by_id.at(id)];
    if (!entry.selectable) {
      return NewUsageError("target {} is permanent and cannot be selected",
                           base::Quote(entry.label));
    }
  }
  const auto contains = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::vector<std::string> next;
  switch (kind) {
    case TargetMutation::kSelect:
      next = current;
      for (const std::string& id : resolved) {
        if (!contains(next, id)) next.push_back(id);
      }
      return next;
    case TargetMutation::kDeselect:
      for (const std::string& id : current) {
        if (!contains(resolved, id)) next.push_back(id);
      }
      return next;
    case TargetMutation::kSet:
      return CompactTargetIDsLast(resolved);
    case TargetMutation::kClear:
      break;
  }
  return base::Error::New("unsupported target mutation");
}

Command TargetCommand() {
  Command list;
  list.use = "list";
  list.short_help = "List connectivity targets for the current corva";
  list.long_help =
      "List connectivity targets for the current corva.\n\nUse --watch to refresh once a second "
      "until aborted.";
  list.args = NoArgs();
  list.flags = {WatchFlag()};
  list.run = RunTargetList;

  Command target;
  target.use = "target";
  target.group = "network";
  target.short_help = "Show and select connectivity targets for the current corva";
  target.children = {
      std::move(list),
      Mutation("select TARGET_NAME_OR_ID...", "Add targets to the current corva selection",
               "Select one or more connectivity targets by exact name or ID while preserving the "
               "existing ordered selection.",
               TargetMutation::kSelect, TargetFilter::kUnselected),
      Mutation("deselect TARGET_NAME_OR_ID...", "Remove targets from the current corva selection",
               "Remove one or more connectivity targets by exact name or ID from the current "
               "corva selection.",
               TargetMutation::kDeselect, TargetFilter::kSelected),
      Mutation("set TARGET_NAME_OR_ID...", "Replace the current corva target selection",
               "Replace the complete ordered connectivity-target selection using exact names or "
               "IDs. Later targets have higher conflict priority.",
               TargetMutation::kSet, TargetFilter::kAll),
      Mutation("clear", "Clear the current corva target selection", "", TargetMutation::kClear,
               std::nullopt),
  };
  return target;
}

}  // namespace cv::corva
