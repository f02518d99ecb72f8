#include "cmd/corva/cmd/routes.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/address_order.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/security.h"
#include "cmd/corva/cmd/usage_error.h"
#include "cmd/corva/cmd/view_cells.h"
#include "cmd/corva/cmd/watch.h"

namespace cv::corva {
namespace {

int CompareRouteTexts(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Span ColorizeIncludedRouteStatus(const IncludedRouteDisplayRow& row) {
  return {row.status, row.active ? Color::kGreen : Color::kWhite};
}

Table LeftAlignedBoxTable(std::vector<std::string> headers) {
  Table table;
  table.header_align.assign(headers.size(), Align::kLeft);
  table.headers = std::move(headers);
  return table;
}

bool PrintIncludedRoutesTo(const Writer& out, const runshared::RoutesSnapshot& snapshot,
                           base::Error& err) {
  if (snapshot.included.empty() && snapshot.masked_included.empty()) return false;
  std::vector<IncludedRouteDisplayRow> rows;
  for (const runshared::IncludedRoute& route : snapshot.included) {
    rows.push_back({route.destination, "Active", route.interface_name, route.next_hop,
                    route.peer_node_id,
                    SecurityRouteDisplayName(route.peer_node_name, route.peer_node_id), true});
  }
  for (const runshared::MaskedIncludedRoute& route : snapshot.masked_included) {
    rows.push_back({route.destination, "Inactive (masked)", "", route.next_hop, route.peer_node_id,
                    SecurityRouteDisplayName(route.peer_node_name, route.peer_node_id), false});
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return CompareIncludedRouteDisplayRows(a, b) < 0; });
  Table table =
      LeftAlignedBoxTable({"Destination", "Status", "Interface", "Next Hop", "Peer Node"});
  for (const IncludedRouteDisplayRow& row : rows) {
    table.rows.push_back({TextCell(row.destination),
                          {ColorizeIncludedRouteStatus(row)},
                          TextCell(row.interface_name),
                          TextCell(row.next_hop),
                          TextCell(row.peer_node)});
  }
  err = out.Write("Include/Overlay Routes:\n");
  if (!err) err = WriteTable(out, table);
  return true;
}

bool PrintExcludedRoutesTo(const Writer& out, const std::vector<runshared::ExcludedRoute>& excluded,
                           base::Error& err) {
  if (excluded.empty()) return false;
  Table table = LeftAlignedBoxTable({"Destination", "Interface", "Gateway", "Source"});
  for (const runshared::ExcludedRoute& route : excluded) {
    table.rows.push_back({TextCell(route.destination), TextCell(route.interface_name),
                          TextCell(route.gateway), TextCell(route.source_address)});
  }
  err = out.Write("Exclude/Underlay Routes:\n");
  if (!err) err = WriteTable(out, table);
  return true;
}

base::Error RunRoutes(Invocation& inv) {
  // The argument rule has refused a wrong filter before any connection.
  auto filter = ParseRouteFilter(inv.args);
  if (!filter.ok()) return WrapUsageError(filter.error());
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto snapshot = API(inv).GetProfileRoutes(ctx, profile->id);
    if (!snapshot.ok()) return snapshot.error();
    return PrintRoutesTo(inv.out, *filter, *snapshot);
  });
}

}  // namespace

base::Result<std::string> ParseRouteFilter(const std::vector<std::string>& args) {
  if (args.empty()) return std::string("all");
  if (args.size() > 1) return base::Errorf("accepts at most 1 arg(s), received {}", args.size());
  const std::string& word = args[0];
  if (word == "all" || word == "include" || word == "exclude") return word;
  return base::Errorf("invalid route filter {}: expected include, exclude, or all",
                      base::Quote(word));
}

int CompareIncludedRouteDisplayRows(const IncludedRouteDisplayRow& a,
                                    const IncludedRouteDisplayRow& b) {
  if (const int c = CompareRouteDestinations(a.destination, b.destination); c != 0) return c;
  if (a.active != b.active) return a.active ? -1 : 1;
  if (const int c = CompareRouteTexts(a.peer_node_id, b.peer_node_id); c != 0) return c;
  if (const int c = CompareRouteTexts(a.next_hop, b.next_hop); c != 0) return c;
  return CompareRouteTexts(a.interface_name, b.interface_name);
}

base::Error PrintRoutesTo(const Writer& out, const std::string& filter,
                          const runshared::RoutesSnapshot& snapshot) {
  if (!base::TrimSpace(snapshot.last_apply_error).empty()) {
    CV_RETURN_IF_ERROR(WriteSpans(
        out, {Plain("Last Error: "), {snapshot.last_apply_error, Color::kRed}, Plain("\n\n")}));
  }
  base::Error err;
  bool included = false;
  bool excluded = false;
  if (filter == "all" || filter == "include") {
    included = PrintIncludedRoutesTo(out, snapshot, err);
    CV_RETURN_IF_ERROR(err);
  }
  if (filter == "all" || filter == "exclude") {
    if (included) CV_RETURN_IF_ERROR(out.Write("\n"));
    excluded = PrintExcludedRoutesTo(out, snapshot.excluded, err);
    CV_RETURN_IF_ERROR(err);
  }
  if (!included && !excluded) return out.Write("No routes.\n");
  return {};
}

Command RoutesCommand() {
  Command routes;
  routes.use = "routes [include|exclude|all]";
  routes.group = "network";
  routes.short_help = "Show applied and masked routes for the current corva";
  routes.long_help =
      "Show applied routes and inactive overlay alternatives masked by a higher-priority route "
      "for the current corva.\n\nUse --watch to refresh the table once a second until aborted.";
  routes.args =
      ArgRule{.min = 0, .max = std::nullopt, .check = [](const std::vector<std::string>& args) {
                return ParseRouteFilter(args).error();
              }};
  routes.flags = {WatchFlag()};
  routes.run = RunRoutes;
  return routes;
}

}  // namespace cv::corva
