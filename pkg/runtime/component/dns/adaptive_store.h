// The adaptive nameserver store: the relaying peers of one source, which learns per query name
// which relay last answered within policy with addresses (asked first next time) and which
// answered outside policy (not asked again for that name until the list changes, the entry is
// evicted or the learning cleared). At most max_entries names are kept, the one changed longest
// ago evicted first. Resolve may run on many threads; it reads under the lock and exchanges
// without it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "pkg/runtime/component/dns/nameserver_rules.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

class AdaptiveNameserverStore : public NameserverStore {
 public:
  // Newest first, equal times by name.
  std::vector<SourceResolverAdaptiveCacheEntry> SnapshotLearningEntries() const override = 0;
};

// name is the store's label in trace steps; clock gives the learning times (system when empty).
std::shared_ptr<AdaptiveNameserverStore> NewAdaptiveNameserverStore(
    std::string name, std::size_t max_entries, NameserverExchange exchange,
    std::function<base::Time()> clock = {});

}  // namespace cv::component::dns
