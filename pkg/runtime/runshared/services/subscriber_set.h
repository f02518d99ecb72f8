// SubscriberSet<Event, Id>: the subscriber side of a service's change notification. A producer
// embeds one and calls it only while it holds its own write lock (the set has no lock of its
// own): Subscribe hands out a new id and a small queue, Signal offers one event to every queue
// without waiting, Close ends every subscription for good. Consumers receive on their queues
// from their own threads (base::Chan is thread-safe).
//
// A full queue keeps its waiting event, which already tells the consumer to re-read the newest
// snapshot (kDropNew); a producer whose events carry data replaces the stale one instead
// (kReplaceStale). Ids are never reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "base/chan.h"

namespace cv::runshared {

enum class FullQueue { kDropNew, kReplaceStale };

// What one Signal pass did, for the producers' trace lines.
struct SignalCounts {
  std::size_t subscribers = 0;  // registered queues
  std::size_t enqueued = 0;     // queues that took the event
  std::size_t coalesced = 0;  // queues that were full (for kReplaceStale: whose event was replaced)

  friend bool operator==(const SignalCounts&, const SignalCounts&) = default;
};

template <class Event, class Id = std::int64_t>
class SubscriberSet {
 public:
  // capacity: 1, or 4 for the connectivity service.
  explicit SubscriberSet(std::size_t capacity, FullQueue full = FullQueue::kDropNew)
      : capacity_(capacity), full_(full) {}

  // A new id and queue; with initial set, initial_event is queued at once. After Close the queue
  // comes back already closed and is not registered; its id is consumed all the same.
  std::pair<Id, base::ChanPtr<Event>> Subscribe(bool initial, Event initial_event = {}) {
    const Id id = next_id_++;
    auto queue = base::MakeChan<Event>(capacity_);
    if (closed_) {
      queue->Close();
      return {id, queue};
    }
    queues_.emplace(id, queue);
    if (initial) queue->TrySend(std::move(initial_event));
    return {id, queue};
  }

  // Removes the id and closes its queue; an id that is not registered changes nothing.
  void Unsubscribe(Id id) {
    auto it = queues_.find(id);
    if (it == queues_.end()) return;
    it->second->Close();
    queues_.erase(it);
  }

  // Offers event to every queue without waiting.
  SignalCounts Signal(const Event& event) {
    SignalCounts counts;
    counts.subscribers = queues_.size();
    for (auto& [id, queue] : queues_) {
      if (queue->TrySend(event)) {
        ++counts.enqueued;
        continue;
      }
      ++counts.coalesced;
      if (full_ == FullQueue::kReplaceStale) {
        // The consumer may take the stale event meanwhile; either way the newest one is queued.
        queue->TryRecv();
        queue->TrySend(event);
      }
    }
    return counts;
  }

  // Removes and closes every queue; later subscriptions still register.
  void RemoveAll() {
    for (auto& [id, queue] : queues_) queue->Close();
    queues_.clear();
  }

  // RemoveAll, and every later Subscribe returns a closed queue. Only the first call acts.
  void Close() {
    if (closed_) return;
    closed_ = true;
    RemoveAll();
  }

  bool Closed() const { return closed_; }
  std::size_t Size() const { return queues_.size(); }

 private:
  const std::size_t capacity_;
  const FullQueue full_;
  std::map<Id, base::ChanPtr<Event>> queues_;
  Id next_id_ = 0;
  bool closed_ = false;
};

}  // namespace cv::runshared
