// The host operations on Linux: rtnetlink dumps of links, addresses, routes and neighbours,
// counters from /sys/class/net, the kernel's own route lookup, and change notifications.
// glibc's net/if.h must come before the kernel's headers that define the same names.
#include <net/if.h>

#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "base/mutex.h"
#include "pkg/platform/platnet/change_notify_linux.h"
#include "pkg/platform/platnet/generic_provider.h"
#include "pkg/platform/platnet/host_ops.h"
#include "pkg/platform/platnet/netlink_linux.h"

namespace cv::platnet {
namespace {

// No link-layer address: all zero (loopback), or an IP tunnel's endpoint address in its place.
bool IsUsableHardwareAddr(std::uint16_t link_type, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() == 4 && (link_type == ARPHRD_IPGRE || link_type == ARPHRD_TUNNEL)) {
    return false;
  }
  if (bytes.size() == 16 && (link_type == ARPHRD_TUNNEL6 || link_type == ARPHRD_IP6GRE)) {
    return false;
  }
  for (std::uint8_t byte : bytes) {
    if (byte != 0) return true;
  }
  return false;
}

base::Result<std::vector<HostInterface>> DumpLinks() {
  std::vector<HostInterface> links;
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  CV_RETURN_IF_ERROR(DumpTable(
      RTM_GETLINK, &header, sizeof(header), [&] { links.clear(); },
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) return;
        const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
        auto attributes = ParseAttributes(message, sizeof(ifinfomsg), IFLA_MAX);
        HostInterface link;
        link.index = info->ifi_index;
        if (attributes[IFLA_IFNAME]) link.name = mnl_attr_get_str(attributes[IFLA_IFNAME]);
        std::vector<std::uint8_t> hardware = AttributeBytes(attributes[IFLA_ADDRESS]);
        if (IsUsableHardwareAddr(info->ifi_type, hardware))
          link.hardware_addr = std::move(hardware);
        link.flags.up = (info->ifi_flags & IFF_UP) != 0;
        link.flags.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
        link.flags.running = (info->ifi_flags & IFF_RUNNING) != 0;
        links.push_back(std::move(link));
      }));
  return links;
}

// "address/length" texts per interface index, in dump order.
base::Result<std::unordered_map<std::int64_t, std::vector<std::string>>> DumpAddresses() {
  std::unordered_map<std::int64_t, std::vector<std::string>> addresses;
  ifaddrmsg header{};
  header.ifa_family = AF_UNSPEC;
  CV_RETURN_IF_ERROR(DumpTable(
      RTM_GETADDR, &header, sizeof(header), [&] { addresses.clear(); },
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWADDR) return;
        const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
        auto attributes = ParseAttributes(message, sizeof(ifaddrmsg), IFA_MAX);
        // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
        const nlattr* local =
            attributes[IFA_LOCAL] ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
        std::optional<base::Addr> addr = base::AddrFromSlice(AttributeBytes(local));
        if (!addr) return;
        addresses[info->ifa_index].push_back(base::PrefixFrom(*addr, info->ifa_prefixlen).String());
      }));
  return addresses;
}

base::Result<std::vector<HostInterface>> ListInterfaces() {
  CV_ASSIGN_OR_RETURN(std::vector<HostInterface> links, DumpLinks());
  base::Result<std::unordered_map<std::int64_t, std::vector<std::string>>> addresses =
      DumpAddresses();
  for (HostInterface& link : links) {
    if (!addresses.ok()) {
      link.addresses_error = addresses.error();
    } else if (auto found = addresses->find(link.index); found != addresses->end()) {
      link.addresses = found->second;
    }
  }
  return links;
}

std::uint64_t ReadCounter(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  in >> value;
  return in ? value : 0;
}

base::Result<std::map<std::string, HostCounters>> ReadCounters() {
  const std::filesystem::path root = "/sys/class/net";
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) return base::Errorf("reading {}: {}", root.string(), error.message());
  std::map<std::string, HostCounters> counters;
  for (const auto& entry : entries) {
    const std::filesystem::path statistics = entry.path() / "statistics";
    counters[entry.path().filename().string()] = {ReadCounter(statistics / "rx_bytes"),
                                                  ReadCounter(statistics / "tx_bytes")};
  }
  return counters;
}

// The next hops of one route message: its own gateway and interface, or one per path of a
// multipath route.
struct NextHop {
  std::int64_t interface_index = 0;
  std::vector<std::uint8_t> gateway;
};

std::vector<NextHop> NextHops(const std::vector<const nlattr*>& attributes) {
  if (const nlattr* multipath = attributes[RTA_MULTIPATH]) {
    std::vector<NextHop> hops;
    const auto* data = static_cast<const std::uint8_t*>(mnl_attr_get_payload(multipath));
    std::size_t left = mnl_attr_get_payload_len(multipath);
    while (left >= sizeof(rtnexthop)) {
      const auto* hop = reinterpret_cast<const rtnexthop*>(data);
      if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > left) break;
      auto hop_attributes =
          ParseAttributePayload(RTNH_DATA(hop), hop->rtnh_len - RTNH_LENGTH(0), RTA_MAX);
      hops.push_back({hop->rtnh_ifindex, AttributeBytes(hop_attributes[RTA_GATEWAY])});
      const std::size_t step = RTNH_ALIGN(hop->rtnh_len);
      if (step >= left) break;
      data += step;
      left -= step;
    }
    return hops;
  }
  NextHop hop;
  if (attributes[RTA_OIF]) hop.interface_index = mnl_attr_get_u32(attributes[RTA_OIF]);
  hop.gateway = AttributeBytes(attributes[RTA_GATEWAY]);
  return {hop};
}

// The unicast routes of the main table, the one ordinary lookups use, one row per next hop.
base::Result<std::vector<RouteRow>> ReadRouteTable() {
  std::vector<RouteRow> rows;
  rtmsg header{};
  header.rtm_family = AF_UNSPEC;
  CV_RETURN_IF_ERROR(DumpTable(
      RTM_GETROUTE, &header, sizeof(header), [&] { rows.clear(); },
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE) return;
        const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
        auto attributes = ParseAttributes(message, sizeof(rtmsg), RTA_MAX);
        const std::uint32_t table =
            attributes[RTA_TABLE] ? mnl_attr_get_u32(attributes[RTA_TABLE]) : route->rtm_table;
        if (table != RT_TABLE_MAIN || route->rtm_type != RTN_UNICAST) return;
        if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
        std::optional<base::Addr> destination =
            base::AddrFromSlice(AttributeBytes(attributes[RTA_DST]));
        if (!destination) {
          destination =
              route->rtm_family == AF_INET ? base::IPv4Unspecified() : base::IPv6Unspecified();
        }
        const std::int64_t metric =
            attributes[RTA_PRIORITY] ? mnl_attr_get_u32(attributes[RTA_PRIORITY]) : 0;
        for (const NextHop& hop : NextHops(attributes)) {
          RouteRow row;
          row.destination = base::PrefixFrom(*destination, route->rtm_dst_len);
          row.interface_index = hop.interface_index;
          row.next_hop = base::AddrFromSlice(hop.gateway).value_or(base::Addr());
          row.metric = metric;
          rows.push_back(std::move(row));
        }
      }));
  return rows;
}

base::Result<std::vector<std::vector<std::uint8_t>>> DiscoverGateways() {
  CV_ASSIGN_OR_RETURN(std::vector<RouteRow> rows, ReadRouteTable());
  std::vector<std::vector<std::uint8_t>> gateways;
  for (const RouteRow& row : rows) {
    if (row.destination.Bits() == 0 && row.next_hop.IsValid() && !row.next_hop.IsUnspecified()) {
      gateways.push_back(row.next_hop.AsSlice());
    }
  }
  return gateways;
}

// Address text to link-layer address text, for entries that have one.
base::Result<std::unordered_map<std::string, std::string>> DumpNeighbors() {
  std::unordered_map<std::string, std::string> neighbors;
  ndmsg header{};
  header.ndm_family = AF_UNSPEC;
  CV_RETURN_IF_ERROR(DumpTable(
      RTM_GETNEIGH, &header, sizeof(header), [&] { neighbors.clear(); },
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWNEIGH) return;
        const auto* info = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
        if ((info->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) != 0) return;
        auto attributes = ParseAttributes(message, sizeof(ndmsg), NDA_MAX);
        std::optional<base::Addr> addr = AddrFromIP(AttributeBytes(attributes[NDA_DST]));
        std::vector<std::uint8_t> hardware = AttributeBytes(attributes[NDA_LLADDR]);
        if (!addr || hardware.empty()) return;
        neighbors.emplace(addr->String(), FormatHardwareAddr(hardware));
      }));
  return neighbors;
}

base::Result<HostRoute> LookupRoute(std::span<const std::uint8_t> destination) {
  if (destination.size() != 4 && destination.size() != 16) {
    return base::Errorf("route lookup: invalid destination length {}", destination.size());
  }
  CV_ASSIGN_OR_RETURN(NetlinkSocket socket, NetlinkSocket::Open());
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_GETROUTE;
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = destination.size() == 4 ? AF_INET : AF_INET6;
  route->rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
  mnl_attr_put(request, RTA_DST, destination.size(), destination.data());

  HostRoute answer;
  CV_RETURN_IF_ERROR(socket.Exchange(request, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    auto attributes = ParseAttributes(message, sizeof(rtmsg), RTA_MAX);
    if (attributes[RTA_OIF]) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(mnl_attr_get_u32(attributes[RTA_OIF]), name) != nullptr) {
        answer.interface_name = name;
      }
    }
    answer.gateway = AttributeBytes(attributes[RTA_GATEWAY]);
    answer.preferred_source = AttributeBytes(attributes[RTA_PREFSRC]);
  }));
  return answer;
}

// The neighbour table as last refreshed, shared by the refresh and lookup operations of one
// HostOps value.
class NeighborCache {
 public:
  void Refresh() {
    base::Result<std::unordered_map<std::string, std::string>> table = DumpNeighbors();
    base::MutexLock lock(mu_);
    if (table.ok()) {
      table_ = std::move(table).value();
    } else {
      table_.clear();
    }
  }
  std::string Lookup(const std::string& address) {
    base::MutexLock lock(mu_);
    auto found = table_.find(address);
    return found == table_.end() ? "" : found->second;
  }

 private:
  base::Mutex mu_;
  std::unordered_map<std::string, std::string> table_ GUARDED_BY(mu_);
};

}  // namespace

HostOps DefaultHostOps() {
  auto neighbors = std::make_shared<NeighborCache>();
  HostOps ops;
  ops.list_interfaces = ListInterfaces;
  ops.read_counters = ReadCounters;
  ops.discover_gateways = DiscoverGateways;
  ops.refresh_neighbors = [neighbors] { neighbors->Refresh(); };
  ops.lookup_neighbor = [neighbors](const std::string& address) {
    return neighbors->Lookup(address);
  };
  ops.lookup_route = LookupRoute;
  ops.read_route_table = ReadRouteTable;
  ops.notify_address_changes = [](std::function<void()> on_change) {
    return SubscribeRouteGroups(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, std::move(on_change));
  };
  ops.notify_route_changes = [](std::function<void()> on_change) {
    return SubscribeRouteGroups(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, std::move(on_change));
  };
  return ops;
}

}  // namespace cv::platnet
