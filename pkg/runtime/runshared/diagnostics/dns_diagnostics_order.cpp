#include "pkg/runtime/runshared/diagnostics/dns_diagnostics_order.h"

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

void SortDNSRecords(std::vector<DNSRelayNodeSnapshot>& list) {
  SortByKey(list,
            [](const auto& e) { return std::tie(e.relay_node_id, e.network_id, e.proxy_addr); });
}

void SortDNSRecords(std::vector<DNSAdvertisedResolverSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.priority, e.address, e.port, e.source); });
}

void SortDNSRecords(std::vector<DNSRelayNetworkSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.network_id, e.network_prefix); });
}

void SortDNSRecords(std::vector<DNSLANResolverSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.address, e.port, e.transport, e.source); });
}

void SortDNSRecords(std::vector<DNSSourceResolverSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.id, e.source); });
}

void SortDNSRecords(std::vector<DNSLocalRecordDetail>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.name, e.record_type, e.value); });
}

void SortDNSRecords(std::vector<DNSSourceUpstreamSnapshot>& list) {
  SortByKey(list, [](const auto& e) {
    return std::tie(e.kind, e.relay_node_id, e.network_id, e.endpoint);
  });
}

void SortDNSRecords(std::vector<DNSNetworkInventoryZoneSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.network_id); });
}

void SortDNSRecords(std::vector<DNSNetworkInventoryViewSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.provider_node_id, e.target_id); });
}

void SortDNSRecords(std::vector<DNSAdaptiveCacheEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
    return a.query_name < b.query_name;
  });
}

void SortDNSRecords(std::vector<DNSProxyReference>& list) {
  SortByKey(list,
            [](const auto& e) { return std::tie(e.relay_node_id, e.network_id, e.proxy_addr); });
}

void SortDNSRecords(std::vector<DNSTraceSourceSnapshot>& list) {
  SortByKey(list, [](const auto& e) { return std::tie(e.source); });
}

}  // namespace cv::runshared
