// The records a source resolver works with: its upstreams (Nameserver), its node records
// (DNSRecord), the inventory zones it may see and the context that holds them. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "pkg/runtime/component/dns/source_key.h"

namespace cv::component::dns {

// What a requester asks a relay node for: resolve for this source into this network.
struct DNSProxySelector {
  SourceKey source;
  std::string network_id;
  bool trace_requested = false;

  friend bool operator==(const DNSProxySelector&, const DNSProxySelector&) = default;
};

struct DNSProxyUpstream {
  DNSProxySelector selector;
  friend bool operator==(const DNSProxyUpstream&, const DNSProxyUpstream&) = default;
};

// One upstream: a host resolver, a LAN resolver or a relaying peer.
struct Nameserver {
  std::string peer_serial;  // the relay node of a remote-relay upstream
  std::string network_id;
  std::vector<std::string> match_domains;  // normalised suffixes
  std::vector<std::string> search_domains;
  std::vector<std::string> reverse_zones;
  std::vector<std::string> transports;  // "udp", "tcp"; empty: both
  std::vector<base::Prefix> allowed_ips;
  base::AddrPort addr;
  std::optional<DNSProxyUpstream> proxy;

  friend bool operator==(const Nameserver&, const Nameserver&) = default;
};

// "address:port", with "@" and the peer serial for a relaying peer.
std::string NameserverLabel(const Nameserver& ns);

struct DNSRecord {
  std::string name;         // without a final dot
  std::string record_type;  // "A", "AAAA" or "CNAME"
  std::string value;

  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;
};

struct NetworkInventoryViewKey {
  std::string provider_node_id;
  std::string target_id;

  friend auto operator<=>(const NetworkInventoryViewKey&, const NetworkInventoryViewKey&) = default;
};

// An inventory zone one source may see.
struct NetworkZoneBinding {
  std::string network_id;
  std::string domain;
  std::vector<NetworkInventoryViewKey> views;
  std::vector<base::Prefix> permitted_prefixes;  // IPv4, network form
  std::uint64_t connectivity_generation = 0;

  friend bool operator==(const NetworkZoneBinding&, const NetworkZoneBinding&) = default;
};

// What one source may see.
struct SourceResolverContext {
  SourceKey source;
  std::vector<Nameserver> remote_resolvers;
  std::vector<DNSRecord> local_records;
  std::vector<NetworkZoneBinding> network_zones;

  friend bool operator==(const SourceResolverContext&, const SourceResolverContext&) = default;
};

}  // namespace cv::component::dns
