// A fake of the connectivity service and its selection commands for the tests of the services
// and components that follow the resolved policy. Safe to use from several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"

namespace cv::runshared::testing {

// The policy is what the test sets. A subscription is a queue of four, as the real service's,
// holding the initial event when asked for one; Unsubscribe closes it.
class FakeConnectivity : public ConnectivityService, public ConnectivityTargetCommands {
 public:
  // Stores policy and signals every open subscription. Its generation is the one it gives when
  // that is past the last one, else the next.
  void Set(connectivity::ResolvedPolicySnapshot policy) {
    std::vector<base::ChanPtr<ConnectivityChangedEvent>> queues;
    {
      std::lock_guard lock(mu_);
      if (policy.generation <= policy_.generation) policy.generation = policy_.generation + 1;
      policy_ = std::move(policy);
      for (const auto& [id, queue] : queues_) queues.push_back(queue);
    }
    for (const auto& queue : queues) (void)queue->TrySend({});
  }
  // Closes every open subscription; from now on each new one is closed before any event.
  void CloseAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [id, queue] : queues_) queue->Close();
    queues_.clear();
  }
  // The policy, without counting a read.
  connectivity::ResolvedPolicySnapshot Current() const {
    std::lock_guard lock(mu_);
    return policy_;
  }
  // The subscriptions not given back.
  std::size_t Subscribers() const {
    std::lock_guard lock(mu_);
    return queues_.size();
  }
  // The ids given back, in order.
  std::vector<ConnectivitySubscriberID> Unsubscribed() const {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }
  // The node selections, in order.
  std::vector<std::pair<std::string, std::vector<connectivity::TargetID>>> Selections() const {
    std::lock_guard lock(mu_);
    return selections_;
  }

  // ConnectivityService.
  connectivity::ResolvedPolicySnapshot GetResolvedPolicySnapshot() const override {
    ++reads;
    return Current();
  }
  std::uint64_t ResolvedPolicyGeneration() const override {
    ++reads;
    std::lock_guard lock(mu_);
    return policy_.generation;
  }
  std::pair<ConnectivitySubscriberID, base::ChanPtr<ConnectivityChangedEvent>> Subscribe(
      bool initial) override {
    auto queue = base::MakeChan<ConnectivityChangedEvent>(4);
    std::lock_guard lock(mu_);
    const ConnectivitySubscriberID id = ++last_id_;
    if (closed_) {
      queue->Close();
      return {id, queue};
    }
    if (initial) (void)queue->TrySend({});
    queues_[id] = queue;
    return {id, queue};
  }
  void Unsubscribe(ConnectivitySubscriberID id) override {
    std::lock_guard lock(mu_);
    unsubscribed_.push_back(id);
    if (auto it = queues_.find(id); it != queues_.end()) {
      it->second->Close();
      queues_.erase(it);
    }
  }

  // ConnectivityTargetCommands.
  base::Error SetSelectedTargetIDs(const std::vector<connectivity::TargetID>&) override {
    return {};
  }
  base::Error SetSelectedTargetIDsForNode(const std::string& serial,
                                          const std::vector<connectivity::TargetID>& ids) override {
    std::lock_guard lock(mu_);
    selections_.emplace_back(serial, ids);
    return {};
  }

  // Reads of the policy or its generation.
  mutable std::atomic<int> reads{0};

 private:
  mutable std::mutex mu_;
  connectivity::ResolvedPolicySnapshot policy_;
  bool closed_ = false;
  ConnectivitySubscriberID last_id_ = 0;
  std::map<ConnectivitySubscriberID, base::ChanPtr<ConnectivityChangedEvent>> queues_;
  std::vector<ConnectivitySubscriberID> unsubscribed_;
  std::vector<std::pair<std::string, std::vector<connectivity::TargetID>>> selections_;
};

}  // namespace cv::runshared::testing
