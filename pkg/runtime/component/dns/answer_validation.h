// Answer validation: a reply from an upstream that may only hand out addresses inside given
// prefixes is accepted whole or rejected whole. Every address it carries (A, AAAA, and the
// address hints of SVCB and HTTPS records) must lie inside the prefixes, and every name it
// points to (CNAME, SRV and SVCB/HTTPS targets) must lead to such addresses, inside the reply or
// through at most 16 follow-up lookups sent to the same upstream. Each call works on its own
// state; any thread.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

inline constexpr int kDNSTargetLookupBudget = 16;

// An IPv4-mapped IPv6 address counts as the IPv4 address.
bool AddressAllowed(const base::Addr& addr, const std::vector<base::Prefix>& prefixes);

// Whether the reply to query may reach the client; lookup asks upstream the follow-up queries.
bool DNSResponseAllowedWithLookup(const base::Context& ctx, const dnsmsg::Message& query,
                                  const dnsmsg::Message& reply,
                                  const std::vector<base::Prefix>& prefixes,
                                  const NameserverExchange& lookup, const Nameserver& upstream);

}  // namespace cv::component::dns
