// The host operations that the providers reach the operating system through. Each is a
// replaceable function, so tests substitute any of them as a whole; DefaultHostOps gives the
// host's own (rtnetlink, /sys/class/net and the system resolver on Linux).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"

namespace cv::platnet {

struct HostInterfaceFlags {
  bool up = false;
  bool loopback = false;
  bool running = false;
};

struct HostInterface {
  std::int64_t index = 0;
  std::string name;
  std::vector<std::uint8_t> hardware_addr;
  HostInterfaceFlags flags;
  // The interface's unicast addresses as "address/length" texts, in host order.
  std::vector<std::string> addresses;
  // Set when the addresses could not be read; the interface then has none.
  base::Error addresses_error;
};

struct HostCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// The host's own answer for one destination (the fallback route lookup).
struct HostRoute {
  std::string interface_name;  // empty when the route names no interface
  std::vector<std::uint8_t> gateway;
  std::vector<std::uint8_t> preferred_source;
};

// One row of the host's route table.
struct RouteRow {
  base::Prefix destination;
  std::int64_t interface_index = 0;
  base::Addr next_hop;  // unset or unspecified for on-link routes
  std::int64_t metric = 0;
};

// Calls its callback from a thread of its own after every change; the returned function
// cancels the registration (waiting for a running callback) and may be called more than once.
using ChangeRegistration = std::function<void()>;
using NotifyChangesFunc =
    std::function<base::Result<ChangeRegistration>(std::function<void()> on_change)>;

using LookupHostFunc =
    std::function<base::Result<std::vector<base::Addr>>(const base::Context&, const std::string&)>;

struct HostOps {
  std::function<base::Result<std::vector<HostInterface>>()> list_interfaces;
  // Received and sent bytes keyed by interface name.
  std::function<base::Result<std::map<std::string, HostCounters>>()> read_counters;
  // The host's default gateway addresses as raw bytes, in discovery order.
  std::function<base::Result<std::vector<std::vector<std::uint8_t>>>()> discover_gateways;
  std::function<void()> refresh_neighbors;
  // Address text to link-layer address text; empty when the neighbour table has no entry.
  std::function<std::string(const std::string&)> lookup_neighbor;
  // 4 or 16 destination bytes.
  std::function<base::Result<HostRoute>(std::span<const std::uint8_t>)> lookup_route;
  // Both address families, in the order the host lists them.
  std::function<base::Result<std::vector<RouteRow>>()> read_route_table;
  NotifyChangesFunc notify_address_changes;
  NotifyChangesFunc notify_route_changes;
};

HostOps DefaultHostOps();

// The system resolver, both address families, under ctx: the lookup runs on a worker so the
// wait ends with ctx. IPv4-mapped answers come back as IPv4, each address once.
base::Result<std::vector<base::Addr>> LookupHost(const base::Context& ctx, const std::string& host);

}  // namespace cv::platnet
