// The orders of the DNS diagnostics lists; texts compare byte-wise and every sort is stable, so
// equal entries keep the order they were given in.
#pragma once

#include <vector>

#include "pkg/runtime/runshared/dns_diagnostics.h"

namespace cv::runshared {

// By relay node id, network id, proxy address.
void SortDnsRecords(std::vector<DnsRelayNodeSnapshot>& list);
// By priority (ascending), address, port, source.
void SortDnsRecords(std::vector<DnsAdvertisedResolverSnapshot>& list);
// By network id, network prefix.
void SortDnsRecords(std::vector<DnsRelayNetworkSnapshot>& list);
// By address, port, transport, source.
void SortDnsRecords(std::vector<DnsLANResolverSnapshot>& list);
// By id, source.
void SortDnsRecords(std::vector<DnsSourceResolverSnapshot>& list);
// By name, record type, value.
void SortDnsRecords(std::vector<DnsLocalRecordDetail>& list);
// By kind, relay node id, network id, endpoint ("remote-relay" before "system").
void SortDnsRecords(std::vector<DnsSourceUpstreamSnapshot>& list);
// By network id.
void SortDnsRecords(std::vector<DnsNetworkInventoryZoneSnapshot>& list);
// By provider node id, target id.
void SortDnsRecords(std::vector<DnsNetworkInventoryViewSnapshot>& list);
// By last use, newest first, then query name.
void SortDnsRecords(std::vector<DnsAdaptiveCacheEntry>& list);
// By relay node id, network id, proxy address.
void SortDnsRecords(std::vector<DnsProxyReference>& list);
// By source.
void SortDnsRecords(std::vector<DnsTraceSourceSnapshot>& list);

}  // namespace cv::runshared
