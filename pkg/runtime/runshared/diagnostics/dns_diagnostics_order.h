// The orders of the DNS diagnostics lists; texts compare byte-wise and every sort is stable, so
// equal entries keep the order they were given in.
#pragma once

#include <vector>

#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"

namespace cv::runshared {

// By relay node id, network id, proxy address.
void SortDNSRecords(std::vector<DNSRelayNodeSnapshot>& list);
// By priority (ascending), address, port, source.
void SortDNSRecords(std::vector<DNSAdvertisedResolverSnapshot>& list);
// By network id, network prefix.
void SortDNSRecords(std::vector<DNSRelayNetworkSnapshot>& list);
// By address, port, transport, source.
void SortDNSRecords(std::vector<DNSLANResolverSnapshot>& list);
// By id, source.
void SortDNSRecords(std::vector<DNSSourceResolverSnapshot>& list);
// By name, record type, value.
void SortDNSRecords(std::vector<DNSLocalRecordDetail>& list);
// By kind, relay node id, network id, endpoint ("remote-relay" before "system").
void SortDNSRecords(std::vector<DNSSourceUpstreamSnapshot>& list);
// By network id.
void SortDNSRecords(std::vector<DNSNetworkInventoryZoneSnapshot>& list);
// By provider node id, target id.
void SortDNSRecords(std::vector<DNSNetworkInventoryViewSnapshot>& list);
// By last use, newest first, then query name.
void SortDNSRecords(std::vector<DNSAdaptiveCacheEntry>& list);
// By relay node id, network id, proxy address.
void SortDNSRecords(std::vector<DNSProxyReference>& list);
// By source.
void SortDNSRecords(std::vector<DNSTraceSourceSnapshot>& list);

}  // namespace cv::runshared
