// The change lines and the trace table of snapshots: how the agent's log tells what changed on
// the host and what the host looks like.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "logging/logger.h"
#include "pkg/platform/platnet/snapshot.h"

namespace cv::platnet {
namespace {

std::string ShortInterfaceKind(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> kShort = {
      {kKindBridge, "bri"},  {kKindTunnel, "tun"},  {kKindUnknown, "?"},
      {kKindVirtual, "vir"}, {kKindLoopback, "lo"}, {kKindPhysical, "phy"},
  };
  if (auto found = kShort.find(kind); found != kShort.end()) return std::string(found->second);
  return std::string(kind.substr(0, 3));
}

std::string InterfaceFlags(const Interface& interface) {
  std::string flags;
  if (interface.is_up) flags += 'U';
  if (interface.is_running) flags += 'R';
  if (interface.is_loopback) flags += 'L';
  if (interface.is_internal) flags += 'I';
  if (interface.is_virtual) flags += 'V';
  return flags;
}

std::string EmptyString(std::string text) { return text.empty() ? "<none>" : text; }

std::string AddrString(const base::Addr& addr) { return addr.IsValid() ? addr.String() : ""; }

std::string GatewayString(const Gateway& gateway) {
  std::string address = AddrString(gateway.address);
  if (address.empty() || gateway.hardware_addr.empty()) return address;
  return fmt::format("{} ({})", address, gateway.hardware_addr);
}

std::vector<std::string> SortedPrefixStrings(const std::vector<base::Prefix>& prefixes) {
  std::vector<std::string> texts;
  for (const base::Prefix& prefix : prefixes) texts.push_back(prefix.String());
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::vector<std::string> SortedGatewayStrings(const std::vector<Gateway>& gateways) {
  std::vector<std::string> texts;
  for (const Gateway& gateway : gateways) texts.push_back(GatewayString(gateway));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// "+added ... -removed ...", in each list's own order; empty when both hold the same texts.
std::string StringSetDiff(const std::vector<std::string>& old_list,
                          const std::vector<std::string>& new_list) {
  const std::set<std::string_view> old_set(old_list.begin(), old_list.end());
  const std::set<std::string_view> new_set(new_list.begin(), new_list.end());
  std::vector<std::string> parts;
  for (const std::string& text : new_list) {
    if (!old_set.contains(text)) parts.push_back("+" + text);
  }
  for (const std::string& text : old_list) {
    if (!new_set.contains(text)) parts.push_back("-" + text);
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string DefaultRouteString(const RouteDecision& route) {
  return fmt::format("{} src={} gw={}", EmptyString(route.interface_name),
                     EmptyString(AddrString(route.source_address)),
                     EmptyString(AddrString(route.gateway)));
}

std::string InterfaceInitialParams(const Interface& interface) {
  return fmt::format("kind={} flags={} mac={} addresses=[{}] gateways=[{}]",
                     ShortInterfaceKind(interface.kind), EmptyString(InterfaceFlags(interface)),
                     EmptyString(interface.hardware_addr),
                     fmt::join(SortedPrefixStrings(interface.addresses), ", "),
                     fmt::join(SortedGatewayStrings(interface.gateways), ", "));
}

// A name listed twice: the later interface wins.
std::map<std::string_view, const Interface*> InterfacesByName(const Snapshot& snapshot) {
  std::map<std::string_view, const Interface*> by_name;
  for (const Interface& interface : snapshot.interfaces) by_name[interface.name] = &interface;
  return by_name;
}

void AppendInterfaceChangeLines(const Interface& previous, const Interface& current,
                                std::vector<std::string>& lines) {
  const std::string& name = current.name;
  if (previous.kind != current.kind) {
    lines.push_back(fmt::format("Interface updated: {} kind {} -> {}", name,
                                ShortInterfaceKind(previous.kind),
                                ShortInterfaceKind(current.kind)));
  }
  if (std::string was = InterfaceFlags(previous), now = InterfaceFlags(current); was != now) {
    lines.push_back(fmt::format("Interface updated: {} flags {} -> {}", name, EmptyString(was),
                                EmptyString(now)));
  }
  if (previous.hardware_addr != current.hardware_addr) {
    lines.push_back(fmt::format("Interface updated: {} mac {} -> {}", name,
                                EmptyString(previous.hardware_addr),
                                EmptyString(current.hardware_addr)));
  }
  if (std::string diff = StringSetDiff(SortedPrefixStrings(previous.addresses),
                                       SortedPrefixStrings(current.addresses));
      !diff.empty()) {
    lines.push_back(fmt::format("Interface updated: {} addresses {}", name, diff));
  }
  if (std::string diff = StringSetDiff(SortedGatewayStrings(previous.gateways),
                                       SortedGatewayStrings(current.gateways));
      !diff.empty()) {
    lines.push_back(fmt::format("Interface updated: {} gateway {}", name, diff));
  }
}

bool DefaultRouteSummaryEqual(const RouteDecision& a, const RouteDecision& b) {
  return a.interface_name == b.interface_name && a.source_address == b.source_address &&
         a.gateway == b.gateway;
}

std::string TableRow(std::string_view name, std::string_view kind, std::string_view flags,
                     std::string_view mac, std::string_view address, std::string_view gateway) {
  return fmt::format("  {:<10} {:<4} {:<5} {:<17} {:<43} {:<40}", name, kind, flags, mac, address,
                     gateway);
}

}  // namespace

std::vector<std::string> Snapshot::ChangeLines(const Snapshot& previous) const {
  const auto previous_by_name = InterfacesByName(previous);
  const auto current_by_name = InterfacesByName(*this);
  std::set<std::string_view> names;
  for (const auto& [name, interface] : previous_by_name) names.insert(name);
  for (const auto& [name, interface] : current_by_name) names.insert(name);

  std::vector<std::string> lines;
  for (std::string_view name : names) {
    auto was = previous_by_name.find(name);
    auto now = current_by_name.find(name);
    if (was == previous_by_name.end()) {
      lines.push_back(
          fmt::format("Interface added: {} {}", name, InterfaceInitialParams(*now->second)));
    } else if (now == current_by_name.end()) {
      lines.push_back(fmt::format("Interface removed: {}", name));
    } else {
      AppendInterfaceChangeLines(*was->second, *now->second, lines);
    }
  }
  if (!DefaultRouteSummaryEqual(previous.os_default_route, os_default_route)) {
    lines.push_back(fmt::format("Default Route updated: {} -> {}",
                                DefaultRouteString(previous.os_default_route),
                                DefaultRouteString(os_default_route)));
  }
  return lines;
}

std::vector<std::string> Snapshot::TraceTableLines() const {
  std::vector<std::string> lines = {
      TableRow("Interface", "Kind", "Flags", "MAC", "Address", "Gateway")};
  if (interfaces.empty()) lines.push_back(TableRow("<none>", "", "", "", "", ""));
  for (const Interface& interface : interfaces) {
    const std::size_t rows =
        std::max<std::size_t>({1, interface.addresses.size(), interface.gateways.size()});
    for (std::size_t i = 0; i < rows; ++i) {
      const bool first = i == 0;
      lines.push_back(
          TableRow(first ? interface.name : "", first ? ShortInterfaceKind(interface.kind) : "",
                   first ? InterfaceFlags(interface) : "", first ? interface.hardware_addr : "",
                   i < interface.addresses.size() ? interface.addresses[i].String() : "",
                   i < interface.gateways.size() ? GatewayString(interface.gateways[i]) : ""));
    }
  }
  const RouteDecision& route = os_default_route;
  if (!route.interface_name.empty() || route.target.IsValid() || route.source_address.IsValid() ||
      route.gateway.IsValid()) {
    lines.push_back("Default Route: " + DefaultRouteString(route));
  }
  return lines;
}

void Snapshot::LogTraceTable(const logging::Logger* logger) const {
  if (logger == nullptr) return;
  for (const std::string& line : TraceTableLines()) logger->Trace(line);
}

}  // namespace cv::platnet
