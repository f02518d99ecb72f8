#include "cmd/corva/cmd/reachability.h"

#include <algorithm>

#include "base/strings.h"
#include "cmd/corva/cmd/address_order.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/security.h"
#include "cmd/corva/cmd/target_views.h"
#include "cmd/corva/cmd/view_cells.h"
#include "cmd/corva/cmd/watch.h"

namespace cv::corva {
namespace {

int CompareReachabilityText(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The lower-case texts, then the texts.
int CompareFoldedThenExact(const std::string& a, const std::string& b) {
  if (const int c = CompareReachabilityText(base::ToLower(a), base::ToLower(b)); c != 0) return c;
  return CompareReachabilityText(a, b);
}

base::Error RunProfileReachabilityView(Invocation& inv, const std::string& profile_id, bool all,
                                       bool watch) {
  return RunWatchableView(inv.ctx, inv.out, watch, [&](const base::Context& ctx) {
    auto snapshot = API(inv).GetProfileSecurityRoutes(ctx, profile_id);
    if (!snapshot.ok()) return snapshot.error();
    return PrintReachabilityTo(inv.out, snapshot->routes, all);
  });
}

base::Error RunReachability(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunProfileReachabilityView(inv, profile->id, inv.FlagSet("all"), inv.FlagSet("watch"));
}

}  // namespace

std::vector<std::string> NormalizedReachabilityAddresses(const std::vector<std::string>& prefixes) {
  std::vector<std::string> addresses;
  for (const std::string& prefix : prefixes) {
    const std::string_view trimmed = base::TrimSpace(prefix);
    if (!trimmed.empty()) addresses.emplace_back(trimmed);
  }
  std::sort(addresses.begin(), addresses.end(), [](const std::string& a, const std::string& b) {
    return CompareReachabilityAddresses(a, b) < 0;
  });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

int CompareReachabilityRows(const ReachabilityRow& a, const ReachabilityRow& b) {
  if (const int c = CompareReachabilityAddresses(a.address, b.address); c != 0) return c;
  if (const int c = CompareFoldedThenExact(a.peer_node, b.peer_node); c != 0) return c;
  if (const int c = CompareFoldedThenExact(a.destination, b.destination); c != 0) return c;
  if (const int c = CompareFoldedThenExact(a.source, b.source); c != 0) return c;
  if (const int c = CompareFoldedThenExact(a.target_sort, b.target_sort); c != 0) return c;
  return CompareReachabilityText(a.id, b.id);
}

std::vector<ReachabilityRow> ReachabilityRows(const std::vector<runshared::SecurityRoute>& routes,
                                              bool all) {
  std::vector<ReachabilityRow> rows;
  for (const runshared::SecurityRoute& route : routes) {
    if (route.direction != "outbound") continue;
    const std::string status = EffectiveRouteStatus(route);
    if (!all && status != "active" && status != "available" && status != "permanent") continue;
    ReachabilityRow row{.id = route.id,
                        .status = status,
                        .address = "",
                        .source = FormatSecurityRouteSource(route),
                        .destination = FormatSecurityRouteDestination(route),
                        .peer_node = SecurityRouteDisplayName(route.destination_node_name,
                                                              route.destination_node_id),
                        .target = "",
                        .target_sort = "",
                        .policies = FormatSecurityRoutePolicyRefs(route.policy_refs)};
    if (RouteConnectivityClass(route.connectivity_class) == "selectable") {
      row.target = FormatTargetDisplayName(route.destination, route.target_name, route.target_id);
      row.target_sort = SecurityRouteDisplayName(route.target_name, route.target_id);
    }
    const std::vector<std::string> addresses =
        NormalizedReachabilityAddresses(route.destination_prefixes);
    if (addresses.empty()) rows.push_back(row);
    for (const std::string& address : addresses) {
      row.address = address;
      rows.push_back(row);
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return CompareReachabilityRows(a, b) < 0; });
  return rows;
}

base::Error PrintReachabilityTo(const Writer& out,
                                const std::vector<runshared::SecurityRoute>& routes, bool all) {
  const std::vector<ReachabilityRow> rows = ReachabilityRows(routes, all);
  if (rows.empty()) {
    return out.Write(all ? "No outbound reachability routes.\n"
                         : "No reachable or available destinations. Use --all to show other "
                           "outbound routes.\n");
  }
  Table table;
  table.headers = {"Status", "Address", "Source", "Destination", "Peer Node", "Target", "Policies"};
  table.header_align.assign(table.headers.size(), Align::kLeft);
  for (const ReachabilityRow& row : rows) {
    table.rows.push_back({{ColorizeEffectiveRouteStatus(row.status)},
                          TextCell(row.address),
                          TextCell(row.source),
                          TextCell(row.destination),
                          TextCell(row.peer_node),
                          TextCell(row.target),
                          TextCell(row.policies)});
  }
  return WriteTable(out, table);
}

Command ReachabilityCommand() {
  Command command;
  command.use = "reachability";
  command.group = "network";
  command.short_help = "Show reachable and available remote destinations";
  command.long_help =
      "Show outbound destinations that are reachable now or ready to become reachable through a "
      "selectable target.\n\nUse --all to include inactive, blocked, unavailable, unverified, and "
      "unknown routes. Use --watch to refresh the table once a second until aborted.";
  command.args = NoArgs();
  command.flags = {FlagSpec{"all", FlagKind::kSwitch, "",
                            "Include routes that are not currently reachable or available"},
                   WatchFlag()};
  command.run = RunReachability;
  return command;
}

}  // namespace cv::corva
