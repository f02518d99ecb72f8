// Fakes of the runtime services the DNS component subscribes to: a tunnel service whose events
// and closing the test drives, and the connectivity service's fake.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/netip.h"
#include "pkg/runtime/runshared/services/connectivity_testing.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::component::dns::testing {

// A subscription source whose subscribers the test notifies or closes.
template <class Event, class Id>
class Subscribers {
 public:
  std::pair<Id, base::ChanPtr<Event>> Subscribe(bool initial) {
    auto events = base::MakeChan<Event>(1);
    std::lock_guard lock(mu_);
    if (closed_) {
      events->Close();
    } else {
      if (initial) (void)events->TrySend({});
      subscribers_[++last_] = events;
    }
    return {last_, events};
  }
  void Unsubscribe(Id id) {
    std::lock_guard lock(mu_);
    if (auto it = subscribers_.find(id); it != subscribers_.end()) {
      it->second->Close();
      subscribers_.erase(it);
    }
  }
  void Notify() {
    std::lock_guard lock(mu_);
    for (auto& [id, q] : subscribers_) (void)q->TrySend({});
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, q] : subscribers_) q->Close();
    subscribers_.clear();
  }

 private:
  std::mutex mu_;
  Id last_ = 0;
  bool closed_ = false;
  std::map<Id, base::ChanPtr<Event>> subscribers_;
};

class FakeTunnel final : public runshared::TunnelService {
 public:
  runshared::TunnelSnapshot GetTunnelSnapshot() const override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  std::pair<runshared::TunnelSubscriberID, base::ChanPtr<runshared::TunnelChangedEvent>> Subscribe(
      bool initial) override {
    return subs.Subscribe(initial);
  }
  void Unsubscribe(runshared::TunnelSubscriberID id) override { subs.Unsubscribe(id); }
  void Set(const std::string& state, const std::string& prefix) {
    {
      std::lock_guard lock(mu_);
      snapshot_.state = state;
      snapshot_.address = prefix.empty() ? base::Prefix() : base::MustParsePrefix(prefix);
    }
    subs.Notify();
  }
  Subscribers<runshared::TunnelChangedEvent, runshared::TunnelSubscriberID> subs;

 private:
  mutable std::mutex mu_;
  runshared::TunnelSnapshot snapshot_{0, "starting", "", {}, "", {}};
};

}  // namespace cv::component::dns::testing
