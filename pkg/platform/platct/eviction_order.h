// The order in which a full connection tracker gives up flows, so that one source opening flows
// by the thousand cannot push out the connections of others: an expired flow first, then a flow
// that never saw a reply, then the flow idle longest of the source with the most flows. A source
// under its fair share (the table's flows divided by its sources) loses none of its answered
// flows this way. Keeping the order costs O(1) per committed packet, plus a step logarithmic in
// the number of sources when a flow comes or goes. Not thread-safe: the tracker holds its id lock
// around every call.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <set>
#include <unordered_map>

#include "base/netip.h"
#include "base/time.h"
#include "pkg/platform/platct/flow_state.h"

namespace cv::platct {

class EvictionOrder {
 private:
  struct Source;
  struct Timed {
    FlowID id = 0;
    base::Time expires_at{};
  };

 public:
  // A flow's places in the order, kept with the flow by the tracker.
  class Handle {
   private:
    friend class EvictionOrder;

    TimeoutClass timeout_class{};
    std::list<Timed>::iterator timed;
    Source* source = nullptr;
    std::list<FlowID>::iterator in_source;
    bool unanswered = false;
    std::list<FlowID>::iterator in_unanswered;
  };

  // A flow that was just created, with its first version.
  Handle Add(const FlowState& state);
  // A committed packet; state is the flow's new version.
  void Update(Handle& handle, const FlowState& state);
  void Remove(Handle& handle);

  // Offers flows in eviction order to evict until it accepts one, which it then removes (calling
  // Remove) before it returns true; false when it accepted none. A flow that evict declines
  // (one in a transaction) is passed over.
  bool EvictOne(base::Time now, const std::function<bool(FlowID)>& evict);

 private:
  struct Source {
    base::Addr address;
    std::list<FlowID> flows;  // least recently used first
  };
  struct FewerFlows {
    bool operator()(const Source* a, const Source* b) const {
      if (a->flows.size() != b->flows.size()) return a->flows.size() < b->flows.size();
      return std::less<const Source*>()(a, b);
    }
  };

  // Per timeout class, by last commit: as each class has one timeout, nearly by expiry too.
  std::array<std::list<Timed>, kTimeoutClassCount> by_expiry_;
  std::list<FlowID> unanswered_;  // least recently used first
  std::unordered_map<base::Addr, Source> sources_;
  std::set<Source*, FewerFlows> ranking_;  // a source's key changes only while it is out
  std::size_t size_ = 0;
};

}  // namespace cv::platct
