#include "cmd/corva/cmd/dns_status.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/dns_display.h"
#include "cmd/corva/cmd/dns_resolvers.h"
#include "cmd/corva/cmd/dns_trace.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/view_cells.h"
#include "cmd/corva/cmd/watch.h"
#include "pkg/api/apiclient/client.h"

namespace cv::corva {
namespace {

using runshared::DNSNetworkInventoryViewSnapshot;
using runshared::DNSSnapshot;
using runshared::DNSSourceNetworkZoneSnapshot;
using runshared::DNSSourceUpstreamSnapshot;

// "  %-<width>s %s" with the label padded; the value spans after it.
Spans LabelLine(std::string_view label, std::size_t width, Spans value) {
  Spans line{Plain(fmt::format("  {:<{}} ", label, width))};
  line.insert(line.end(), value.begin(), value.end());
  line.push_back(Plain("\n"));
  return line;
}

void Append(Spans& out, const Spans& more) { out.insert(out.end(), more.begin(), more.end()); }

std::string TunnelStateWord(const std::string& state) { return state.empty() ? "down" : state; }

// The candidates of the zone's views in snapshot's inventory; the first valid, else the first
// refreshing one.
const DNSNetworkInventoryViewSnapshot* ChosenInventoryView(const DNSSourceNetworkZoneSnapshot& zone,
                                                           const DNSSnapshot& snapshot) {
  std::vector<const DNSNetworkInventoryViewSnapshot*> candidates;
  for (const auto& wanted : zone.views) {
    for (const auto& inventory : snapshot.network_inventory) {
      if (inventory.network_id != zone.network_id) continue;
      for (const auto& view : inventory.views) {
        if (view.provider_node_id == wanted.provider_node_id &&
            view.target_id == wanted.target_id) {
          candidates.push_back(&view);
        }
      }
    }
  }
  for (const auto* view : candidates) {
    if (view->valid) return view;
  }
  for (const auto* view : candidates) {
    if (view->refreshing) return view;
  }
  return nullptr;
}

std::string EffectiveRelayCandidates(const DNSSourceUpstreamSnapshot& upstream,
                                     const DNSSnapshot& snapshot) {
  if (!upstream.advertised_resolvers.empty()) {
    return FormatDNSAdvertisedResolverEndpoints(upstream.advertised_resolvers);
  }
  for (const auto& node : snapshot.relay_nodes) {
    if (node.relay_node_id == upstream.relay_node_id && node.network_id == upstream.network_id) {
      return FormatDNSAdvertisedResolverEndpoints(node.resolvers);
    }
  }
  return "";
}

// The scopes of an upstream: first_scope (when it has no match domains), then its domains.
std::vector<std::string> UpstreamScopes(const DNSSourceUpstreamSnapshot& upstream,
                                        const std::string& first_scope) {
  std::vector<std::string> scopes;
  if (upstream.match_domains.empty()) scopes.push_back(first_scope);
  for (const auto& d : upstream.match_domains)
    scopes.push_back("Names in " + d + " and subdomains");
  for (const auto& d : upstream.search_domains) scopes.push_back("Single-label names; append " + d);
  for (const auto& z : upstream.reverse_zones) scopes.push_back("Reverse lookups in " + z);
  return scopes;
}

Table ResolutionPathsTable(const DNSSnapshot& snapshot) {
  const auto& effective = snapshot.effective_resolution;
  Table table = DNSTable({"Query scope", "Resolution route", "State"});
  if (effective.local_record_count > 0) {
    table.rows.push_back({{Plain(fmt::format("Known node and configured DNS names ({})",
                                             effective.local_record_count))},
                          {Plain("Answered directly by this agent (no upstream DNS)")},
                          {{"Available", Color::kGreen}}});
  }
  for (const DNSSourceNetworkZoneSnapshot& zone : effective.network_zones) {
    Spans route{Plain("Remote device inventory cache")};
    if (!zone.views.empty()) route.push_back(Plain(" → "));
    for (std::size_t i = 0; i < zone.views.size(); ++i) {
      const auto& view = zone.views[i];
      if (i > 0) route.push_back(Plain("\n"));
      Append(route, FormatDNSNodeDisplay(view.provider_node_name, view.provider_node_id, false,
                                         "unknown provider"));
      route.push_back(Plain(
          " via " + FormatDNSInventoryTarget(zone.network_id, zone.network_name, view.target_id)));
    }
    const DNSNetworkInventoryViewSnapshot* chosen = ChosenInventoryView(zone, snapshot);
    table.rows.push_back({{Plain("Names in Network DNS zone " + zone.domain)},
                          route,
                          chosen ? FormatDNSInventoryState(*chosen) : Spans{Plain("Unavailable")}});
  }
  for (const DNSSourceUpstreamSnapshot& upstream : effective.relay_upstreams) {
    Spans route{Plain("DNS relay node ")};
    Append(route, FormatDNSNodeDisplay(upstream.relay_node_name, upstream.relay_node_id, false,
                                       "unknown"));
    route.push_back(Plain(" (" + upstream.endpoint + ")"));
    const std::string candidates = EffectiveRelayCandidates(upstream, snapshot);
    if (!candidates.empty()) route.push_back(Plain(" → LAN DNS servers " + candidates));
    for (const std::string& scope :
         UpstreamScopes(upstream, "Remaining names (remote DNS default)")) {
      table.rows.push_back({{Plain(scope)}, route, {Plain("Configured")}});
    }
  }
  const bool relays = !effective.relay_upstreams.empty();
  for (const DNSSourceUpstreamSnapshot& upstream : effective.system_upstreams) {
    const std::string first =
        relays ? "Fallback after remote DNS relay" : "Remaining names (system DNS)";
    for (const std::string& scope : UpstreamScopes(upstream, first)) {
      table.rows.push_back({{Plain(scope)},
                            {Plain("Local system DNS " + upstream.endpoint)},
                            {Plain("Configured")}});
    }
  }
  if (effective.system_upstreams.empty()) {
    table.rows.push_back({{Plain(relays ? "Fallback after remote DNS relay" : "Remaining names")},
                          {Plain("No local system DNS resolver")},
                          {Plain("Unavailable")}});
  }
  return table;
}

base::Error PrintDNSRelayNetworksTo(const Writer& out, const DNSSnapshot& snapshot,
                                    const base::Time& now) {
  CV_RETURN_IF_ERROR(out.Write("LAN DNS servers available for relaying:\n"));
  Table table = DNSTable({"Network", "Interface", "Resolver", "Health", "Transport", "Source",
                          "Suffixes", "Observed"});
  for (const auto& network : snapshot.relay_networks) {
    std::string name = FormatDNSNetworkDisplay(network.network_name, network.network_id, "unknown");
    if (!network.network_prefix.empty()) name += "\n" + network.network_prefix;
    const std::vector<std::string> suffixes =
        DNSSuffixLines(network.match_domains, network.search_domains, network.reverse_zones);
    std::string observed = network.confidence;
    if (network.observed_at && !network.observed_at->IsZero()) {
      if (!observed.empty()) observed += "\n";
      observed += FormatDNSRelativeTime(*network.observed_at, now);
    }
    if (network.resolvers.empty()) {
      table.rows.push_back({TextCell(name),
                            TextCell(network.interface_name),
                            {},
                            {},
                            {},
                            {},
                            MultiLineCell(suffixes),
                            TextCell(observed)});
    }
    for (const auto& resolver : network.resolvers) {
      std::vector<std::string> lines = suffixes;
      for (const auto& d : resolver.search_domains) lines.push_back("S:" + d);
      table.rows.push_back({TextCell(name),
                            TextCell(network.interface_name),
                            TextCell(FormatDNSResolverEndpoint(resolver.address, resolver.port)),
                            {Plain(resolver.healthy ? "Healthy" : "Unhealthy")},
                            TextCell(resolver.transport),
                            TextCell(resolver.source),
                            MultiLineCell(lines),
                            TextCell(observed)});
    }
  }
  return WriteTable(out, table);
}

base::Error PrintDNSProxyMetricsTo(const Writer& out,
                                   const runshared::DNSProxyMetricsSnapshot& metrics) {
  const auto& req = metrics.requester;
  const auto& relay = metrics.relay;
  const auto& refused = relay.refusals;
  const std::vector<
      std::pair<std::string_view, std::vector<std::pair<std::string_view, std::uint64_t>>>>
      blocks{
          {"Requester-side DNS traffic:",
           {{"Messages sent:", req.messages_sent},
            {"Replies received:", req.replies_received},
            {"Transport failures:", req.transport_failures},
            {"UDP replies retried by TCP:", req.tcp_retries},
            {"Answer policy rejections:", req.answer_policy_rejections}}},
          {"Relay-side DNS traffic:",
           {{"Messages received:", relay.messages_received},
            {"Messages authorized:", relay.messages_authorized},
            {"Upstream replies returned:", relay.upstream_replies_returned},
            {"Requests refused:", relay.requests_refused},
            {"Final upstream failures:", relay.upstream_failures},
            {"Answer policy rejections:", relay.answer_policy_rejections}}},
          {"Relay refusal reasons:",
           {{"Malformed selector:", refused.malformed_selector},
            {"Unsupported query:", refused.unsupported_query},
            {"Unknown or unusable peer:", refused.unknown_peer},
            {"Route not authorized:", refused.route_not_authorized},
            {"No eligible local resolver:", refused.no_eligible_resolver}}},
      };
  std::string text;
  for (const auto& [title, counters] : blocks) {
    text += std::string(title) + "\n";
    for (const auto& [label, count] : counters) text += fmt::format("  {:<28} {}\n", label, count);
  }
  return out.Write(text);
}

// Zones by domain, then network id; views by provider, then target.
std::vector<runshared::DNSNetworkInventoryZoneSnapshot> SortedInventory(
    std::vector<runshared::DNSNetworkInventoryZoneSnapshot> zones) {
  std::stable_sort(zones.begin(), zones.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.network_id) < std::tie(b.domain, b.network_id);
  });
  for (auto& zone : zones) {
    std::stable_sort(zone.views.begin(), zone.views.end(), [](const auto& a, const auto& b) {
      return std::tie(a.provider_node_id, a.target_id) < std::tie(b.provider_node_id, b.target_id);
    });
  }
  return zones;
}

base::Error PrintDNSNetworkInventoryTo(const Writer& out, const DNSSnapshot& snapshot,
                                       const base::Time& now) {
  CV_RETURN_IF_ERROR(out.Write("Network inventory:\n"));
  Table table = DNSTable({"Network", "Domain", "Provider", "Target", "Devices", "Generation",
                          "State", "Last Success", "Expires", "Error"});
  for (const auto& zone : SortedInventory(snapshot.network_inventory)) {
    const Spans network =
        TextCell(FormatDNSNetworkDisplay(zone.network_name, zone.network_id, "unknown"));
    if (zone.views.empty()) {
      table.rows.push_back({network,
                            TextCell(zone.domain),
                            {},
                            {},
                            {Plain("0")},
                            {Plain("0")},
                            {{"No views", Color::kYellow}},
                            {},
                            {},
                            {}});
    }
    for (const auto& view : zone.views) {
      table.rows.push_back(
          {network,
           TextCell(zone.domain),
           FormatDNSNodeDisplay(view.provider_node_name, view.provider_node_id, false, "unknown"),
           TextCell(FormatDNSInventoryTarget(zone.network_id, zone.network_name, view.target_id)),
           {Plain(std::to_string(view.device_count))},
           {Plain(std::to_string(view.inventory_generation))},
           FormatDNSInventoryState(view),
           TextCell(FormatDNSRelativeTime(view.last_success, now)),
           TextCell(FormatDNSExpires(view.expires_at, now)),
           TextCell(view.last_error)});
    }
  }
  return WriteTable(out, table);
}

Spans RedIfAny(const std::string& text) { return {{text, Color::kRed}}; }

base::Error RunDNSStatus(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  const bool verbose = inv.FlagSet("verbose");
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto snapshot = API(inv).GetProfileDNS(ctx, profile->id);
    if (!snapshot.ok()) return snapshot.error();
    CV_RETURN_IF_ERROR(PrintDNSStatusSummaryTo(inv.out, *snapshot));
    if (!verbose) return base::Error();
    CV_RETURN_IF_ERROR(inv.out.Write("\n"));
    return PrintDNSStatusTo(inv.out, *snapshot, base::Time::Now());
  });
}

}  // namespace

base::Error PrintDNSStatusSummaryTo(const Writer& out, const DNSSnapshot& snapshot) {
  const auto& status = snapshot.status;
  Spans text{Plain("DNS:\n")};
  Append(text, LabelLine("Tunnel:", 18, {Plain(TunnelStateWord(status.tunnel_state))}));
  Append(text, LabelLine("Listener:", 18, {Plain(status.dns_proxy_ready ? "Running" : "Stopped")}));
  Append(text, LabelLine("System resolver:", 18,
                         {Plain(status.system_resolver_registered ? "Registered" : "Deferred")}));
  Append(text,
         LabelLine("Requests/s:", 18, {Plain(fmt::format("{:.1f}", status.requests_per_sec))}));
  if (!status.dns_proxy_last_error.empty()) {
    Append(text, LabelLine("Listener error:", 18, {Plain(status.dns_proxy_last_error)}));
  }
  if (!status.system_resolver_last_error.empty()) {
    Append(text, LabelLine("Resolver error:", 18, {Plain(status.system_resolver_last_error)}));
  }
  text.push_back(Plain("\nResolution paths for "));
  Append(text, ResolverDisplayName(snapshot.effective_resolution.source,
                                   snapshot.effective_resolution.source_name));
  text.push_back(Plain(":\n"));
  CV_RETURN_IF_ERROR(WriteSpans(out, text));
  CV_RETURN_IF_ERROR(WriteTable(out, ResolutionPathsTable(snapshot)));
  return out.Write(
      "\n'Configured' means the route is known; it does not prove that a DNS relay node or LAN "
      "DNS server is reachable.\nUse 'corva dns trace NAME' to observe one lookup; use --verbose "
      "for detailed state.\n");
}

base::Error PrintDNSStatusTo(const Writer& out, const DNSSnapshot& snapshot,
                             const base::Time& now) {
  const auto& status = snapshot.status;
  const std::string tunnel = TunnelStateWord(status.tunnel_state);
  const Color tunnel_color = tunnel == "up"       ? Color::kGreen
                             : tunnel == "failed" ? Color::kRed
                             : tunnel == "down"   ? Color::kNone
                                                  : Color::kYellow;
  Spans text{Plain("DNS Applier: " + status.applier_name + "\n\nTunnel:\n")};
  Append(text, LabelLine("State:", 12, {{tunnel, tunnel_color}}));
  Append(text, LabelLine("Interface:", 12, TextCell(status.tunnel_interface)));
  Append(text, LabelLine("Address:", 12, TextCell(status.tunnel_address)));
  text.push_back(Plain("\nDNS Listener:\n"));
  Append(text, LabelLine("Status:", 12,
                         {status.dns_proxy_ready ? Span{"Running", Color::kGreen}
                                                 : Span{"Stopped", Color::kRed}}));
  if (!status.dns_proxy_last_error.empty()) {
    Append(text, LabelLine("Error:", 12, RedIfAny(status.dns_proxy_last_error)));
  }
  if (status.listen_addrs.empty()) Append(text, LabelLine("Listening:", 12, {}));
  for (std::size_t i = 0; i < status.listen_addrs.size(); ++i) {
    Append(text, LabelLine(i == 0 ? "Listening:" : "", 12, {Plain(status.listen_addrs[i])}));
  }
  text.push_back(Plain("\nSystem Resolver:\n"));
  Append(text, LabelLine("Status:", 12,
                         {status.system_resolver_registered ? Span{"Registered", Color::kGreen}
                                                            : Span{"Deferred", Color::kYellow}}));
  if (!status.system_resolver_last_error.empty()) {
    Append(text, LabelLine("Error:", 12, RedIfAny(status.system_resolver_last_error)));
  }
  text.push_back(
      Plain(fmt::format("\nRequests/s: {:.1f}\n\nSystem resolvers:\n", status.requests_per_sec)));
  CV_RETURN_IF_ERROR(WriteSpans(out, text));

  Table system = DNSTable({"Resolver", "Suffixes"});
  for (const auto& resolver : status.system_resolvers) {
    system.rows.push_back({TextCell(resolver.addr), MultiLineCell(resolver.suffixes)});
  }
  CV_RETURN_IF_ERROR(WriteTable(out, system));

  CV_RETURN_IF_ERROR(out.Write("\nRemote DNS relay nodes:\n"));
  Table relays = DNSTable(
      {"Relay node", "Network", "Proxy Endpoint", "State", "Advertised Resolvers", "Suffixes"});
  for (const auto& node : snapshot.relay_nodes) {
    std::string state = node.usable ? "Usable" : "Unavailable";
    if (!node.usable && !base::TrimSpace(node.unavailable_reason).empty()) {
      state += ": " + node.unavailable_reason;
    }
    relays.rows.push_back(
        {FormatDNSNodeDisplay(node.relay_node_name, node.relay_node_id, node.is_self, "unknown"),
         TextCell(FormatDNSNetworkDisplay(node.network_name, node.network_id, "unknown")),
         TextCell(node.proxy_addr),
         {Plain(state)},
         TextCell(FormatDNSAdvertisedResolvers(node.resolvers)),
         MultiLineCell(
             DNSSuffixLines(node.match_domains, node.search_domains, node.reverse_zones))});
  }
  CV_RETURN_IF_ERROR(WriteTable(out, relays));
  CV_RETURN_IF_ERROR(out.Write("\n"));
  CV_RETURN_IF_ERROR(PrintDNSRelayNetworksTo(out, snapshot, now));
  CV_RETURN_IF_ERROR(out.Write("\n"));
  CV_RETURN_IF_ERROR(PrintDNSProxyMetricsTo(out, snapshot.proxy_metrics));
  CV_RETURN_IF_ERROR(out.Write("\n"));
  return PrintDNSNetworkInventoryTo(out, snapshot, now);
}

base::Error PrintDNSSourceNetworkZonesTo(const Writer& out,
                                         const std::vector<DNSSourceNetworkZoneSnapshot>& zones) {
  CV_RETURN_IF_ERROR(out.Write(fmt::format("Network zones ({}):\n", zones.size())));
  std::vector<DNSSourceNetworkZoneSnapshot> sorted = zones;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.network_id) < std::tie(b.domain, b.network_id);
  });
  Table table = DNSTable({"Network", "Domain", "Provider", "Target", "Prefixes", "Generation"});
  for (auto& zone : sorted) {
    std::stable_sort(zone.views.begin(), zone.views.end(), [](const auto& a, const auto& b) {
      return std::tie(a.provider_node_id, a.target_id) < std::tie(b.provider_node_id, b.target_id);
    });
    const Spans network =
        TextCell(FormatDNSNetworkDisplay(zone.network_name, zone.network_id, "unknown"));
    const Spans counts[] = {{Plain(std::to_string(zone.permitted_prefix_count))},
                            {Plain(std::to_string(zone.connectivity_generation))}};
    if (zone.views.empty()) {
      table.rows.push_back({network, TextCell(zone.domain), {}, {}, counts[0], counts[1]});
    }
    for (const auto& view : zone.views) {
      table.rows.push_back(
          {network, TextCell(zone.domain),
           FormatDNSNodeDisplay(view.provider_node_name, view.provider_node_id, false, "unknown"),
           TextCell(FormatDNSInventoryTarget(zone.network_id, zone.network_name, view.target_id)),
           counts[0], counts[1]});
    }
  }
  return WriteTable(out, table);
}

std::optional<runshared::DNSSnapshot> CompletionDNSSnapshot(Invocation& inv) {
  if (inv.client == nullptr) return std::nullopt;
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return std::nullopt;
  auto snapshot = API(inv).GetProfileDNS(inv.ctx, profile->id);
  if (!snapshot.ok()) return std::nullopt;
  return std::move(snapshot).value();
}

Command DNSCommand() {
  Command status;
  status.use = "status";
  status.short_help = "Show DNS server status for the current corva";
  status.long_help =
      "Show DNS readiness and the configured resolution paths for the local device. Use "
      "--verbose to append detailed listener, tunnel, operating system, DNS relay, traffic, "
      "resolver, and inventory tables. Configured paths have not necessarily answered a query; "
      "use corva dns trace NAME to execute and explain one lookup.\n\nUse --watch to refresh "
      "once a second until aborted.";
  status.args = NoArgs();
  status.flags = {WatchFlag(),
                  FlagSpec{"verbose", FlagKind::kSwitch, "",
                           "Show detailed resolver, DNS relay, traffic, and cache tables"}};
  status.run = RunDNSStatus;

  Command dns;
  dns.use = "dns";
  dns.group = "network";
  dns.short_help = "Show DNS diagnostics for the current corva";
  dns.long_help =
      "Show DNS diagnostics for the current corva.\n\nUse corva dns status to inspect DNS "
      "readiness and configured resolution paths.\nUse corva dns trace NAME to execute and "
      "explain one lookup.\nUse corva dns resolver list to inspect instantiated source "
      "resolvers.\nUse corva dns resolver show RESOLVER to inspect one resolver, its authorized "
      "Network zones, and its cache state.";
  dns.children = {std::move(status), DNSTraceCommand(), DNSResolverCommand(), DNSCacheCommand()};
  return dns;
}

}  // namespace cv::corva
