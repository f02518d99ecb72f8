// The simple nameserver store: the host's resolvers for the local source resolver, or the LAN
// resolvers of one relayed network for one relay request. It orders its upstreams by the
// longest match domain covering the name, asks them one at a time within 2 s, skips those that
// fail, answer SERVFAIL or answer outside policy, and learns nothing. Resolve may run on many
// threads at once; it copies the list under the lock and exchanges without it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/runtime/component/dns/nameserver_rules.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

// The upstreams asked for name, in order: covering match domains or reverse zones by length
// from longest, then those without match domains; each address:port once.
std::vector<Nameserver> OrderedNameservers(const std::vector<Nameserver>& nameservers,
                                           std::string_view name);

std::shared_ptr<NameserverStore> NewSimpleNameserverStore(NameserverExchange exchange);

}  // namespace cv::component::dns
