// The local record store: answers the node names of a source's context, authoritatively and
// without network traffic, including the reverse (PTR) names of their addresses. Names match
// regardless of ASCII case (RFC 4343); answers carry the name as it was asked. Lookups run in
// parallel under a read lock; SetRecords builds new tables and swaps them in whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

inline constexpr std::uint32_t kLocalRecordTTL = 300;

// Trimmed, with a final dot unless empty; the case is kept.
std::string NormalizeDNSName(std::string_view name);

// The record in stored form: name normalised, type trimmed and upper-cased ("A" when empty),
// value trimmed (a CNAME target normalised). None when the record is not accepted.
std::optional<DNSRecord> NormalizeDNSRecord(const DNSRecord& record);

std::shared_ptr<DNSRecordStore> NewDNSRecordStore();

}  // namespace cv::component::dns
