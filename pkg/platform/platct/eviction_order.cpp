#include "pkg/platform/platct/eviction_order.h"

#include <utility>

namespace cv::platct {

EvictionOrder::Handle EvictionOrder::Add(const FlowState& state) {
  Handle handle;
  handle.timeout_class = TimeoutClassOf(state);
  std::list<Timed>& timed = by_expiry_[handle.timeout_class];
  handle.timed = timed.insert(timed.end(), Timed{state.id, state.expires_at});
  handle.unanswered = true;
  handle.in_unanswered = unanswered_.insert(unanswered_.end(), state.id);

  const base::Addr& address = state.identity->forward_tuple.src;
  const auto [it, created] = sources_.try_emplace(address);
  Source& source = it->second;
  if (created) {
    source.address = address;
    handle.in_source = source.flows.insert(source.flows.end(), state.id);
    ranking_.insert(&source);
  } else {
    auto node = ranking_.extract(&source);
    handle.in_source = source.flows.insert(source.flows.end(), state.id);
    ranking_.insert(std::move(node));
  }
  handle.source = &source;
  ++size_;
  return handle;
}

void EvictionOrder::Update(Handle& handle, const FlowState& state) {
  const TimeoutClass timeout_class = TimeoutClassOf(state);
  std::list<Timed>& timed = by_expiry_[timeout_class];
  timed.splice(timed.end(), by_expiry_[handle.timeout_class], handle.timed);
  handle.timeout_class = timeout_class;
  handle.timed->expires_at = state.expires_at;

  std::list<FlowID>& own = handle.source->flows;
  own.splice(own.end(), own, handle.in_source);

  if (!handle.unanswered) return;
  if (state.traffic.reverse_packets > 0) {
    unanswered_.erase(handle.in_unanswered);
    handle.unanswered = false;
  } else {
    unanswered_.splice(unanswered_.end(), unanswered_, handle.in_unanswered);
  }
}

void EvictionOrder::Remove(Handle& handle) {
  by_expiry_[handle.timeout_class].erase(handle.timed);
  if (handle.unanswered) unanswered_.erase(handle.in_unanswered);
  Source& source = *handle.source;
  auto node = ranking_.extract(&source);
  source.flows.erase(handle.in_source);
  if (source.flows.empty()) {
    sources_.erase(source.address);
  } else {
    ranking_.insert(std::move(node));
  }
  --size_;
}

bool EvictionOrder::EvictOne(base::Time now, const std::function<bool(FlowID)>& evict) {
  // An accepted flow is removed at once: return before touching the iterators again.
  for (const std::list<Timed>& timed : by_expiry_) {
    for (const Timed& flow : timed) {
      // The rest of the class expires later (but for the skew between threads' clocks).
      if (now < flow.expires_at) break;
      if (evict(flow.id)) return true;
    }
  }
  for (const FlowID id : unanswered_) {
    if (evict(id)) return true;
  }
  // The busiest source holds at least its fair share; stop at the first source below it.
  for (auto it = ranking_.rbegin();
       it != ranking_.rend() && (*it)->flows.size() * sources_.size() >= size_; ++it) {
    for (const FlowID id : (*it)->flows) {
      if (evict(id)) return true;
    }
  }
  return false;
}

}  // namespace cv::platct
