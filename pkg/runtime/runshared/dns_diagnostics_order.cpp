#include "pkg/runtime/runshared/dns_diagnostics_order.h"

#include <algorithm>
#include <tuple>

namespace cv::runshared {
namespace {

// Stable sort by the tuple key(entry) gives.
template <class T, class Key>
void SortByKey(std::vector<T>& list, Key key) {
  std::stable_sort(list.begin(), list.end(),
                   [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace

void SortDnsRecords(std::vector<DnsRelayNodeSnapshot>& list) {
  SortByKey(list,
            [](const auto& e) { return std::tie(e.relay_node_id, e.network_id, e.proxy_addr); });
}

void SortDnsRecords(std::vector<DnsAdvertisedResolverSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.priority, e.address, e.port, e.source); });
}

void SortDnsRecords(std::vector<DnsRelayNetworkSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.network_id, e.network_prefix); });
}

void SortDnsRecords(std::vector<DnsLANResolverSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.address, e.port, e.transport, e.source); });
}

void SortDnsRecords(std::vector<DnsSourceResolverSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.id, e.source); });
}

void SortDnsRecords(std::vector<DnsLocalRecordDetail>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.name, e.record_type, e.value); });
}

void SortDnsRecords(std::vector<DnsSourceUpstreamSnapshot>& list) {
  SortByKey(list, [](const auto& e) {
    return std::tie(e.kind, e.relay_node_id, e.network_id, e.endpoint);
  });
}

void SortDnsRecords(std::vector<DnsNetworkInventoryZoneSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.network_id); });
}

void SortDnsRecords(std::vector<DnsNetworkInventoryViewSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.provider_node_id, e.target_id); });
}

void SortDnsRecords(std::vector<DnsAdaptiveCacheEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
    return a.query_name < b.query_name;
  });
}

void SortDnsRecords(std::vector<DnsProxyReference>& list) {
  SortByKey(list,
            [](const auto& e) { return std::tie(e.relay_node_id, e.network_id, e.proxy_addr); });
}

void SortDnsRecords(std::vector<DnsTraceSourceSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.source); });
}

}  // namespace cv::runshared
