#include "cmd/corva/cmd/conntrack.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/state_words.h"
#include "cmd/corva/cmd/view_cells.h"
#include "cmd/corva/cmd/watch.h"

namespace cv::corva {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kFlowLabels{{
    {"tcp", "TCP"},
    {"udp", "UDP"},
    {"icmp-echo", "ICMP Echo"},
    {"numeric", "Numeric"},
    {"syn-sent", "SYN Sent"},
    {"syn-received", "SYN Received"},
    {"established", "Established"},
    {"fin-wait", "FIN Wait"},
    {"closing", "Closing"},
    {"closed", "Closed"},
}};

std::string FlowLabel(const std::string& value) {
  for (const auto& [word, label] : kFlowLabels) {
    if (word == value) return std::string(label);
  }
  return value;
}

Table CenteredHeaderTable(std::vector<std::string> headers, std::vector<Align> cells) {
  Table table;
  table.headers = std::move(headers);
  table.header_align.assign(table.headers.size(), Align::kCenter);
  table.cell_align = std::move(cells);
  return table;
}

Command PacketFilterGroup(std::string use, std::vector<std::string> aliases, std::string short_help,
                          std::string long_help, Command leaf) {
  Command group;
  group.use = std::move(use);
  group.aliases = std::move(aliases);
  group.group = "network";
  group.short_help = std::move(short_help);
  group.long_help = std::move(long_help);
  group.children = {std::move(leaf)};
  return group;
}

using ViewFn = std::function<base::Error(const Invocation&, const base::Context&,
                                         const std::string& profile_id)>;

base::Error RunPacketFilterView(Invocation& inv, const ViewFn& view) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"),
                          [&](const base::Context& ctx) { return view(inv, ctx, profile->id); });
}

base::Error RunConntrackFlows(Invocation& inv) {
  return RunPacketFilterView(
      inv, [](const Invocation& i, const base::Context& ctx, const std::string& id) -> base::Error {
        auto snapshot = API(i).GetProfileConntrackFlows(ctx, id);
        if (!snapshot.ok()) return snapshot.error();
        return PrintConntrackFlowsTo(i.out, snapshot->flows, base::Time::Now());
      });
}

base::Error RunFirewallRules(Invocation& inv) {
  return RunPacketFilterView(
      inv, [](const Invocation& i, const base::Context& ctx, const std::string& id) -> base::Error {
        auto snapshot = API(i).GetProfileFirewallRules(ctx, id);
        if (!snapshot.ok()) return snapshot.error();
        return PrintFirewallRulesTo(i.out, snapshot->rules);
      });
}

base::Error RunNATRules(Invocation& inv) {
  return RunPacketFilterView(
      inv, [](const Invocation& i, const base::Context& ctx, const std::string& id) -> base::Error {
        auto rules = API(i).GetProfileNATRules(ctx, id);
        if (!rules.ok()) return rules.error();
        auto masquerading = API(i).GetProfileMasquerading(ctx, id);
        if (!masquerading.ok()) return masquerading.error();
        return PrintNATRulesTo(i.out, *rules, *masquerading);
      });
}

base::Error PrintOutboundNATRulesTo(const Writer& out,
                                    const std::vector<runshared::OutboundNATRule>& rules) {
  Table table =
      CenteredHeaderTable({"#", "Source", "Destination", "Translated Source"}, {Align::kRight});
  for (std::size_t i = 0; i < rules.size(); ++i) {
    table.rows.push_back({{Plain(std::to_string(i + 1))},
                          TextCell(rules[i].source),
                          TextCell(rules[i].destination),
                          TextCell(rules[i].translated_source)});
  }
  CV_RETURN_IF_ERROR(out.Write("Outbound/Source-side NAT Rules:\n"));
  return WriteTable(out, table);
}

base::Error PrintInboundNATRulesTo(const Writer& out,
                                   const std::vector<runshared::InboundNATRule>& rules) {
  Table table =
      CenteredHeaderTable({"#", "Tunnel Source", "Destination", "Masquerade As"}, {Align::kRight});
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string egress(base::TrimSpace(rules[i].egress_interface));
    table.rows.push_back({{Plain(std::to_string(i + 1))},
                          TextCell(rules[i].source),
                          TextCell(rules[i].destination),
                          TextCell(egress.empty() ? "" : egress + " address")});
  }
  CV_RETURN_IF_ERROR(out.Write("Inbound/Destination-side NAT Rules:\n"));
  return WriteTable(out, table);
}

}  // namespace

Span ColorizeFlowTCPState(const platfw::FlowSnapshot& flow) {
  const std::string& state = flow.tcp_state;
  if (state.empty()) return Plain("");
  Color color = Color::kNone;
  if (state == "established") {
    color = Color::kGreen;
  } else if (state == "syn-sent" || state == "syn-received" || state == "fin-wait" ||
             state == "closing") {
    color = Color::kYellow;
  } else if (state == "closed") {
    color = Color::kWhite;
  }
  return {FlowLabel(state), color};
}

std::string FormatFlowTuple(const std::string& source, const std::string& destination,
                            std::uint16_t source_port, std::uint16_t dest_port,
                            std::uint16_t icmp_id) {
  const bool ports = source_port != 0 || dest_port != 0;
  const std::string from = ports ? fmt::format("{}:{}", source, source_port) : source;
  const std::string to = ports ? fmt::format("{}:{}", destination, dest_port) : destination;
  if (icmp_id != 0) return fmt::format("{} -> {} id={}", from, to, icmp_id);
  return fmt::format("{} -> {}", from, to);
}

std::string FormatFlowRule(const std::optional<int>& rule_index,
                           const std::optional<platfw::RuleSnapshot>& rule) {
  if (!rule) return "";
  const std::string service = FormatFirewallService(rule->service);
  std::string text = service == "Any"
                         ? fmt::format("{} -> {}", rule->source, rule->destination)
                         : fmt::format("{} -> {} {}", rule->source, rule->destination, service);
  if (rule_index) text = fmt::format("{}: {}", *rule_index, text);
  return text;
}

std::string FormatExpires(const base::Time& expires_at, const base::Time& now) {
  if (expires_at.IsZero()) return "";
  return SecondsDurationText(expires_at.Sub(now));
}

std::array<std::string, 3> FormatTrafficBytes(const platfw::RuleSnapshot& rule) {
  if (rule.kind == "deny") return {"-", "-", "-"};
  return {std::to_string(rule.traffic.forward_bytes), std::to_string(rule.traffic.reverse_packets),
          std::to_string(rule.traffic.reverse_bytes)};
}

std::string FormatFirewallService(const std::optional<platfw::ServiceSnapshot>& service) {
  if (!service) return "Any";
  const std::string lower = base::ToLower(service->protocol);
  std::string protocol = service->protocol;
  if (lower == "tcp" || lower == "udp" || lower == "icmp") {
    protocol = lower;
    for (char& c : protocol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else if (lower == "icmpv6") {
    protocol = "ICMPv6";
  }
  if (service->src_port != 0 && service->port != 0) {
    return fmt::format("{} {}->{}", protocol, service->src_port, service->port);
  }
  if (service->src_port != 0) return fmt::format("{} {}->Any", protocol, service->src_port);
  if (service->port != 0) return fmt::format("{}/{}", protocol, service->port);
  return protocol;
}

std::string FormatPolicyRefs(const std::vector<platfw::PolicyRefSnapshot>& refs) {
  std::vector<std::string> lines;
  for (const platfw::PolicyRefSnapshot& ref : refs) {
    lines.push_back(ref.summary.empty() ? std::to_string(ref.index)
                                        : fmt::format("{}: {}", ref.index, ref.summary));
  }
  return JoinTexts(lines, "\n");
}

base::Error PrintConntrackFlowsTo(const Writer& out, const std::vector<platfw::FlowSnapshot>& flows,
                                  const base::Time& now) {
  if (flows.empty()) return out.Write("No conntrack flows.\n");
  Table table = CenteredHeaderTable(
      {"Kind", "Original", "Wire", "TCP State", "Firewall Rule", "Fwd Pkts", "Fwd Bytes",
       "Rev Pkts", "Rev Bytes", "Expires"},
      {Align::kLeft, Align::kLeft, Align::kLeft, Align::kLeft, Align::kLeft, Align::kRight,
       Align::kRight, Align::kRight, Align::kRight, Align::kLeft});
  for (const platfw::FlowSnapshot& flow : flows) {
    const std::string wire = flow.wire ? FormatFlowTuple(flow.wire->source, flow.wire->destination,
                                                         flow.wire->source_port,
                                                         flow.wire->dest_port, flow.wire->icmp_id)
                                       : "Unchanged";
    table.rows.push_back({
        TextCell(FlowLabel(flow.kind)),
        TextCell(FormatFlowTuple(flow.source, flow.destination, flow.source_port, flow.dest_port,
                                 flow.icmp_id)),
        TextCell(wire),
        {ColorizeFlowTCPState(flow)},
        TextCell(FormatFlowRule(flow.rule_index, flow.rule)),
        {Plain(std::to_string(flow.traffic.forward_packets))},
        {Plain(std::to_string(flow.traffic.forward_bytes))},
        {Plain(std::to_string(flow.traffic.reverse_packets))},
        {Plain(std::to_string(flow.traffic.reverse_bytes))},
        {Plain(FormatExpires(flow.expires_at, now))},
    });
  }
  return WriteTable(out, table);
}

base::Error PrintFirewallRulesTo(const Writer& out,
                                 const std::vector<platfw::RuleSnapshot>& rules) {
  if (rules.empty()) return out.Write("No firewall rules.\n");
  const bool errors = std::any_of(rules.begin(), rules.end(),
                                  [](const platfw::RuleSnapshot& r) { return !r.error.empty(); });
  std::vector<std::string> headers{"#",           "Kind",    "Family",  "Source",
                                   "Destination", "Service", "Policies"};
  if (errors) headers.emplace_back("Error");
  for (const char* counter : {"Fwd Pkts", "Fwd Bytes", "Rev Pkts", "Rev Bytes"}) {
    headers.emplace_back(counter);
  }
  std::vector<Align> align(headers.size(), Align::kLeft);
  align[0] = Align::kRight;
  std::fill(align.end() - 4, align.end(), Align::kRight);
  Table table;
  table.headers = std::move(headers);
  table.header_align = align;
  table.cell_align = align;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const platfw::RuleSnapshot& rule = rules[i];
    const std::string lower_family = base::ToLower(rule.family);
    const std::string family =
        lower_family == "ipv4" ? "IPv4" : (lower_family == "ipv6" ? "IPv6" : rule.family);
    std::vector<Spans> row{{Plain(std::to_string(i + 1))},
                           TextCell(UpperFirst(rule.kind)),
                           TextCell(family),
                           TextCell(rule.source),
                           TextCell(rule.destination),
                           {Plain(FormatFirewallService(rule.service))},
                           TextCell(FormatPolicyRefs(rule.policy_refs))};
    if (errors) row.push_back({{rule.error, Color::kRed}});
    const auto bytes = FormatTrafficBytes(rule);
    row.push_back({Plain(std::to_string(rule.traffic.forward_packets))});
    for (const std::string& text : bytes) row.push_back({Plain(text)});
    table.rows.push_back(std::move(row));
  }
  return WriteTable(out, table);
}

base::Error PrintNATRulesTo(const Writer& out, const runshared::NATRulesSnapshot& rules,
                            const runshared::MasqueradingSnapshot& masquerading) {
  Spans head{Plain("Masquerading: "),
             masquerading.supported ? Span{"Supported", Color::kGreen}
                                    : Span{"Unsupported", Color::kWhite},
             Plain("\n")};
  if (!base::TrimSpace(masquerading.last_apply_error).empty()) {
    head.insert(
        head.end(),
        {Plain("Last Error:   "), {masquerading.last_apply_error, Color::kRed}, Plain("\n")});
  }
  head.push_back(Plain("\n"));
  CV_RETURN_IF_ERROR(WriteSpans(out, head));
  if (rules.outbound.empty() && rules.inbound.empty()) return out.Write("No NAT rules.\n");
  if (!rules.outbound.empty()) CV_RETURN_IF_ERROR(PrintOutboundNATRulesTo(out, rules.outbound));
  if (rules.inbound.empty()) return {};
  if (!rules.outbound.empty()) CV_RETURN_IF_ERROR(out.Write("\n"));
  return PrintInboundNATRulesTo(out, rules.inbound);
}

Command ConntrackCommand() {
  return PacketFilterGroup(
      "conntrack", {"ct"}, "Show shared connection-tracking diagnostics",
      "Show flows shared by the firewall and userspace NAT.",
      WatchableLeaf("flows", "Show live shared flows for the current corva",
                    "Show live shared flows, their on-wire identity, and traffic counters.\n\n"
                    "Use --watch to refresh the table once a second until aborted.",
                    RunConntrackFlows));
}

Command FirewallCommand() {
  return PacketFilterGroup(
      "firewall", {"fw"}, "Show firewall diagnostics for the current corva",
      "Show firewall diagnostics for the current corva.\n\nUse 'corva firewall rules' to "
      "inspect the applied firewall rules.",
      WatchableLeaf("rules", "Show firewall rules for the current corva",
                    "Show the normalized firewall rules for the current corva.\n\nUse --watch "
                    "to refresh the table once a second until aborted.",
                    RunFirewallRules));
}

Command NATCommand() {
  return PacketFilterGroup(
      "nat", {}, "Show NAT diagnostics for the current corva",
      "Show source-NAT diagnostics for the current corva.",
      WatchableLeaf("rules", "Show NAT rules for the current corva",
                    "Show active source-NAT rules for both route directions.\n\nUse --watch "
                    "to refresh the tables once a second until aborted.",
                    RunNATRules));
}

}  // namespace cv::corva
