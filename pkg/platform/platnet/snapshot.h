// The host network snapshot: every interface with its kind, flags, link-layer address,
// addresses, default gateways, byte counters and rates, plus the route the host itself takes
// towards a reference destination. Records are plain values; a copy is independent (Clone is a
// copy), and a published snapshot is never modified. Safe to pass between threads by value.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/time.h"

namespace cv::logging {
class Logger;
}

namespace cv::platnet {

// Classification of an interface by name and flags.
using InterfaceKind = std::string;
inline constexpr std::string_view kKindLoopback = "loopback";
inline constexpr std::string_view kKindTunnel = "tunnel";
inline constexpr std::string_view kKindBridge = "bridge";
inline constexpr std::string_view kKindVirtual = "virtual";
inline constexpr std::string_view kKindPhysical = "physical";
inline constexpr std::string_view kKindUnknown = "unknown";

struct Gateway {
  base::Addr address;
  // From the host's neighbour table; empty when it has no entry.
  std::string hardware_addr;

  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct Metrics {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  // Bits per second, derived by WithRatesFrom; zero as providers deliver them.
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;

  friend bool operator==(const Metrics&, const Metrics&) = default;
};

struct Interface {
  std::string name;
  std::int64_t index = 0;
  // Lower-case hexadecimal pairs joined by ":"; empty when the interface has none.
  std::string hardware_addr;
  InterfaceKind kind;
  bool is_up = false;
  bool is_running = false;
  bool is_loopback = false;
  bool is_internal = false;
  bool is_virtual = false;
  // The interface's own addresses with their subnet lengths (host bits kept), in host order.
  std::vector<base::Prefix> addresses;
  // The host's default gateways inside one of Addresses, in discovery order, each once.
  std::vector<platnet::Gateway> gateways;
  platnet::Metrics metrics;

  friend bool operator==(const Interface&, const Interface&) = default;
};

// The chosen route towards one destination.
struct RouteDecision {
  base::Addr target;
  std::string interface_name;
  // The local address to bind for this route; unset when none is known.
  base::Addr source_address;
  // The next hop; unset for destinations reached on-link.
  base::Addr gateway;
  bool is_os_default = false;

  // "<interface> src=<source> gw=<gateway>", unset addresses as "invalid IP": how dials and
  // route watches log a decision.
  std::string BindingString() const;

  friend bool operator==(const RouteDecision&, const RouteDecision&) = default;
};

// What a route watch hands to its callback when the binding of the route changed.
struct RouteChange {
  std::string target;  // the label of the watched target
  RouteDecision previous;
  RouteDecision current;
};

struct Snapshot {
  // True when the content comes from a collection that succeeded (set by the network manager).
  bool collection_complete = false;
  // Sorted by Name in byte order.
  std::vector<Interface> interfaces;
  // Towards the configured default route target; all unset when that lookup failed.
  RouteDecision os_default_route;
  // When the network manager applied this content; unset (zero) from providers.
  base::Time updated_at;

  // An independent copy.
  Snapshot Clone() const { return *this; }
  // Equal in every field but updated_at (counters and rates included).
  bool Equal(const Snapshot& other) const;
  // A copy with every counter and rate zero.
  Snapshot WithoutMetrics() const;
  // A copy whose rates derive from previous's counters over the time from previous.updated_at
  // to now; unchanged when previous has no updated_at or now is not after it.
  Snapshot WithRatesFrom(const Snapshot& previous, const base::Time& now) const;

  // One line per difference from previous (interfaces added, removed or changed, the default
  // route); empty when nothing differs but counters, rates, order or updated_at.
  std::vector<std::string> ChangeLines(const Snapshot& previous) const;
  // A fixed-width table of the interfaces, then the default route.
  std::vector<std::string> TraceTableLines() const;
  // Writes TraceTableLines at trace level, one record per line; nothing for no logger.
  void LogTraceTable(const logging::Logger* logger) const;
};

void to_json(nlohmann::ordered_json& json, const Gateway& gateway);
void to_json(nlohmann::ordered_json& json, const Metrics& metrics);
void to_json(nlohmann::ordered_json& json, const Interface& interface);
void to_json(nlohmann::ordered_json& json, const RouteDecision& decision);
void to_json(nlohmann::ordered_json& json, const Snapshot& snapshot);

}  // namespace cv::platnet
