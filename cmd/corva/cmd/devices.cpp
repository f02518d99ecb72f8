#include "cmd/corva/cmd/devices.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/state_words.h"
#include "cmd/corva/cmd/target_views.h"
#include "cmd/corva/cmd/usage_error.h"
#include "cmd/corva/cmd/view_cells.h"
#include "cmd/corva/cmd/watch.h"
#include "pkg/api/apiclient/client.h"

namespace cv::corva {
namespace {

using networkinventory::Device;
using runshared::ConnectivitySnapshot;
using runshared::ConnectivityTarget;

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// Empty for a device outside any network (no name, no id).
std::string NetworkLabel(const networkinventory::NetworkRef& network) {
  const std::string name = Trimmed(network.name);
  if (name.empty() && base::TrimSpace(network.id).empty()) return "";
  return "net:" + (name.empty() ? network.id : name);
}

std::string DeviceCellText(const Device& device) {
  if (!device.hostnames.empty()) return JoinTexts(device.hostnames, "\n");
  return device.mac.empty() ? device.id : device.mac;
}

// The targets of the groups of that node.
std::vector<const ConnectivityTarget*> NodeTargets(const ConnectivitySnapshot& snapshot,
                                                   const std::string& serial) {
  std::vector<const ConnectivityTarget*> targets;
  for (const auto& group : snapshot.target_groups) {
    if (group.node.serial != serial) continue;
    for (const ConnectivityTarget& target : group.targets) targets.push_back(&target);
  }
  return targets;
}

// How many different keys (serials, target ids) carry each lower-cased name.
using NameCounts = std::map<std::string, std::set<std::string>>;

bool BelongsToOne(const NameCounts& counts, const std::string& name) {
  const auto it = counts.find(base::ToLower(name));
  return it != counts.end() && it->second.size() == 1;
}

struct PageFlags {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

base::Result<PageFlags> InventoryPageFlags(const Invocation& inv) {
  const PageFlags flags{std::stoll(inv.FlagText("offset")), std::stoll(inv.FlagText("limit"))};
  CV_RETURN_IF_ERROR(ValidateInventoryPage(flags.offset, flags.limit));
  return flags;
}

base::Error RunDeviceList(Invocation& inv) {
  auto page = InventoryPageFlags(inv);
  if (!page.ok()) return page.error();
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto answer = API(inv).ListProfileLocalNetworkInventoryDevices(ctx, profile->id, page->offset,
                                                                   page->limit);
    if (!answer.ok()) return answer.error();
    return PrintLocalInventoryPage(inv.out, *answer);
  });
}

base::Error RunDeviceQuery(Invocation& inv) {
  auto page = InventoryPageFlags(inv);
  if (!page.ok()) return page.error();
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  auto snapshot = API(inv).GetProfileConnectivityTargets(inv.ctx, profile->id);
  if (!snapshot.ok()) return snapshot.error();
  auto node = ResolveDeviceQueryNode(*snapshot, inv.args.at(0));
  if (!node.ok()) return node.error();
  auto target = ResolveDeviceQueryTarget(*snapshot, inv.args.at(1), *node);
  if (!target.ok()) return target.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto answer = API(inv).GetProfileTargetInventoryDevices(ctx, profile->id, node->serial, *target,
                                                            page->offset, page->limit);
    if (!answer.ok()) return answer.error();
    return PrintPeerInventoryPage(inv.out, *answer);
  });
}

Completions CompleteDeviceQueryArguments(Invocation& inv, const std::vector<std::string>& args,
                                         const std::string& typed) {
  if (args.size() >= 2) return {};
  if (inv.client == nullptr) return Completions{{}, true};
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return Completions{{}, true};
  auto snapshot = API(inv).GetProfileConnectivityTargets(inv.ctx, profile->id);
  if (!snapshot.ok()) return Completions{{}, true};
  if (args.empty()) return Completions{CompleteDeviceQueryNodes(*snapshot, typed), false};
  auto node = ResolveDeviceQueryNode(*snapshot, args[0]);
  if (!node.ok()) return {};
  return Completions{CompleteDeviceQueryTargets(*snapshot, typed, *node), false};
}

base::Error PrintInventoryPageFooter(const Writer& out, const networkinventory::PageInfo& page) {
  if (!page.has_more || !page.next_offset) return {};
  return out.Write(fmt::format(
      "\nShowing {}-{} of {} devices; use --offset {} for the next page.\n", page.offset + 1,
      std::min(page.offset + page.limit, page.total), page.total, *page.next_offset));
}

Command DeviceLeaf(std::string use, std::string short_help, std::string long_help) {
  Command command;
  command.use = std::move(use);
  command.short_help = std::move(short_help);
  command.long_help = std::move(long_help);
  command.flags = {FlagSpec{"offset", FlagKind::kInt, "0", "Zero-based device offset"},
                   FlagSpec{"limit", FlagKind::kInt, "200", "Maximum devices to show (1-200)"},
                   WatchFlag()};
  return command;
}

}  // namespace

base::Error ValidateInventoryPage(std::int64_t offset, std::int64_t limit) {
  if (offset < 0) return NewUsageError("--offset must be at least 0");
  if (limit < 1 || limit > 200) return NewUsageError("--limit must be from 1 to 200");
  return {};
}

bool InventoryQueryNameMatches(std::string_view candidate, std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(candidate);
  return !trimmed.empty() && !text.empty() && base::EqualFold(trimmed, text);
}

base::Result<runshared::NodeRef> ResolveDeviceQueryNode(const ConnectivitySnapshot& snapshot,
                                                        std::string_view text) {
  const std::string wanted = Trimmed(text);
  for (const auto& group : snapshot.target_groups) {
    if (group.node.serial == wanted) return group.node;
  }
  std::vector<runshared::NodeRef> matches;
  for (const auto& group : snapshot.target_groups) {
    if (!InventoryQueryNameMatches(group.node.name, wanted)) continue;
    const bool seen = std::any_of(matches.begin(), matches.end(),
                                  [&](const auto& n) { return n.serial == group.node.serial; });
    if (!seen) matches.push_back(group.node);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    return NewUsageError("node {} not found; use an exact node name or serial",
                         base::Quote(wanted));
  }
  return NewUsageError("node name {} is ambiguous; use a node serial", base::Quote(wanted));
}

base::Result<std::string> ResolveDeviceQueryTarget(const ConnectivitySnapshot& snapshot,
                                                   std::string_view text,
                                                   const runshared::NodeRef& node) {
  const std::string wanted = Trimmed(text);
  const std::vector<const ConnectivityTarget*> targets = NodeTargets(snapshot, node.serial);
  for (const ConnectivityTarget* target : targets) {
    if (target->id == wanted) return target->id;
  }
  std::set<std::string> ids;
  for (const ConnectivityTarget* target : targets) {
    for (const std::string& alias : TargetNameAliases(*target)) {
      if (InventoryQueryNameMatches(alias, wanted)) ids.insert(target->id);
    }
  }
  if (ids.size() == 1) return *ids.begin();
  const std::string name = Trimmed(node.name);
  const std::string shown = base::Quote(name.empty() ? node.serial : name);
  if (ids.empty()) {
    return NewUsageError("target {} not found for node {}; use an exact target name or ID",
                         base::Quote(wanted), shown);
  }
  return NewUsageError("target name {} is ambiguous for node {}; use a target ID",
                       base::Quote(wanted), shown);
}

std::vector<std::string> CompleteDeviceQueryNodes(const ConnectivitySnapshot& snapshot,
                                                  const std::string& typed) {
  NameCounts counts;
  for (const auto& group : snapshot.target_groups) {
    if (base::TrimSpace(group.node.serial).empty()) continue;
    counts[base::ToLower(Trimmed(group.node.name))].insert(group.node.serial);
  }
  std::vector<std::string> values;
  std::set<std::string> seen;
  for (const auto& group : snapshot.target_groups) {
    if (base::TrimSpace(group.node.serial).empty()) continue;
    const std::string name = Trimmed(group.node.name);
    AppendCompletionValue(values, seen, group.node.serial, name, typed);
    if (!name.empty() && BelongsToOne(counts, name)) {
      AppendCompletionValue(values, seen, name, group.node.serial, typed);
    }
  }
  return values;
}

std::vector<std::string> CompleteDeviceQueryTargets(const ConnectivitySnapshot& snapshot,
                                                    const std::string& typed,
                                                    const runshared::NodeRef& node) {
  std::vector<const ConnectivityTarget*> targets = NodeTargets(snapshot, node.serial);
  std::erase_if(targets, [](const ConnectivityTarget* t) { return !t->can_query_devices; });
  NameCounts counts;
  for (const ConnectivityTarget* target : targets) {
    for (const std::string& alias : TargetNameAliases(*target)) {
      counts[base::ToLower(alias)].insert(target->id);
    }
  }
  std::vector<std::string> values;
  std::set<std::string> seen;
  for (const ConnectivityTarget* target : targets) {
    AppendCompletionValue(values, seen, target->id, TargetDisplayLabel(*target), typed);
    for (const std::string& alias : TargetNameAliases(*target)) {
      if (BelongsToOne(counts, alias))
        AppendCompletionValue(values, seen, alias, target->id, typed);
    }
  }
  return values;
}

Span ColorizeInventoryDeviceState(std::string_view state) {
  const std::string lower = base::ToLower(base::TrimSpace(state));
  const Color color = lower == "online"    ? Color::kGreen
                      : lower == "offline" ? Color::kWhite
                                           : Color::kNone;
  return {UpperFirst(state), color};
}

std::string InventoryServicesLabel(std::string_view address,
                                   const std::vector<networkinventory::Service>& services) {
  std::vector<std::string> lines;
  for (const networkinventory::Service& service : services) {
    std::string line = fmt::format("{}:{}/{}", address, service.port, service.protocol);
    if (!service.state.empty()) line += " (" + service.state + ")";
    lines.push_back(std::move(line));
  }
  return JoinTexts(lines, "\n");
}

Span ColorizeInventoryScan(const networkinventory::ScanSummary& scan) {
  std::string text = scan.state + "/" + scan.coverage;
  if (scan.is_stale) text += " (stale)";
  const std::string& state = scan.state;
  const std::string& coverage = scan.coverage;
  Color color = Color::kNone;
  if (scan.is_stale) {
    color = Color::kYellow;
  } else if (state == "ready" && coverage == "full") {
    color = Color::kGreen;
  } else if (state == "pending" || state == "running") {
    color = Color::kBlue;
  } else if (state == "degraded") {
    color = Color::kYellow;
  } else if (state == "disabled" || state == "unsupported") {
    color = Color::kWhite;
  } else if (coverage == "partial") {
    color = Color::kYellow;
  } else if (coverage == "rotating") {
    color = Color::kBlue;
  } else if (coverage == "disabled" || coverage == "unsupported") {
    color = Color::kWhite;
  }
  return {std::move(text), color};
}

base::Error PrintInventoryRows(const Writer& out, const std::vector<InventoryRow>& rows,
                               const networkinventory::PageInfo& page) {
  if (rows.empty()) {
    CV_RETURN_IF_ERROR(out.Write("No devices.\n"));
    return PrintInventoryPageFooter(out, page);
  }
  const bool labelled = std::any_of(rows.begin(), rows.end(),
                                    [](const InventoryRow& r) { return !r.network_label.empty(); });
  Table table;
  if (labelled) table.headers.emplace_back("Network");
  for (const char* header : {"Device", "Address", "State", "TCP Services", "Last Seen"}) {
    table.headers.emplace_back(header);
  }
  table.header_align.assign(table.headers.size(), Align::kCenter);
  for (const InventoryRow& row : rows) {
    const Device& device = row.device;
    std::vector<Spans> cells;
    if (labelled) cells.push_back(TextCell(row.network_label));
    cells.push_back(TextCell(DeviceCellText(device)));
    cells.push_back(TextCell(device.address));
    cells.push_back({ColorizeInventoryDeviceState(device.state)});
    cells.push_back(TextCell(InventoryServicesLabel(device.address, device.services)));
    cells.push_back({Plain(FormatAbsoluteTime(device.last_seen_at))});
    table.rows.push_back(std::move(cells));
  }
  CV_RETURN_IF_ERROR(WriteTable(out, table));
  return PrintInventoryPageFooter(out, page);
}

base::Error PrintLocalInventoryPage(const Writer& out, const networkinventory::LocalPage& page) {
  if (page.networks.empty()) return out.Write("No locally scanned attached networks.\n");
  Spans head;
  for (const networkinventory::LocalNetworkSummary& summary : page.networks) {
    head.push_back(Plain(NetworkLabel(summary.network) + "  " +
                         JoinTexts(summary.network.prefixes, ", ") + "  "));
    head.push_back(ColorizeInventoryScan(summary.scan));
    head.push_back(Plain("\n"));
  }
  head.push_back(Plain("\n"));
  CV_RETURN_IF_ERROR(WriteSpans(out, head));
  std::vector<InventoryRow> rows;
  for (const networkinventory::LocalDevice& local : page.devices) {
    rows.push_back({NetworkLabel(local.network), local.device});
  }
  return PrintInventoryRows(out, rows, page.page);
}

base::Error PrintPeerInventoryPage(const Writer& out, const networkinventory::Page& page) {
  const auto& destination = page.destination;
  const std::string name = Trimmed(destination.name);
  const std::string label = name.empty() ? destination.id : destination.type + ":" + name;
  CV_RETURN_IF_ERROR(
      WriteSpans(out, {Plain(label + "  " + JoinTexts(destination.prefixes, ", ") + "  "),
                       ColorizeInventoryScan(page.scan), Plain("\n\n")}));
  std::vector<InventoryRow> rows;
  for (const Device& device : page.devices) rows.push_back({"", device});
  return PrintInventoryRows(out, rows, page.page);
}

Command DeviceCommand() {
  Command list = DeviceLeaf("list", "Show the attached-network inventory maintained by this node",
                            "Show the attached-network inventory maintained by this node.\n\nUse "
                            "--watch to refresh once a second until aborted.");
  list.args = NoArgs();
  list.run = RunDeviceList;
  Command query = DeviceLeaf(
      "query NODE_NAME_OR_SERIAL TARGET_NAME_OR_ID",
      "Query a peer's cached inventory through an active target",
      "Query a peer's cached inventory through an active target. NODE accepts an exact node name "
      "or serial. TARGET accepts an exact target name or ID; names shown by 'corva target list' "
      "are accepted.\n\nUse --watch to refresh once a second until aborted.");
  query.args = ExactArgs(2);
  query.run = RunDeviceQuery;
  query.complete = CompleteDeviceQueryArguments;
  Command device;
  device.use = "device";
  device.group = "network";
  device.short_help = "Show discovered devices and TCP services on attached networks";
  device.children = {std::move(list), std::move(query)};
  return device;
}

}  // namespace cv::corva
