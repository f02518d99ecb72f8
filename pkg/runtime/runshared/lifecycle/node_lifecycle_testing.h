// Test doubles for the node list's tests and benchmark: a manual timer source and clock, a queue
// of refresh tasks run by the test, and a fake of the node catalog service that counts how often
// it is read (with the connectivity service's fake). All are safe to use from several threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"
#include "pkg/runtime/runshared/services/connectivity_testing.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::runshared::testing {

// Timers that fire only when the test advances the clock, on the test's thread.
class ManualTimerSource : public NodeTimerSource {
 public:
  explicit ManualTimerSource(base::Time start = base::Time::FromUnix(1714557600, 0))
      : now_(start) {}

  std::shared_ptr<NodeTimer> After(base::Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    auto timer = std::make_shared<Timer>();
    pending_.emplace(std::make_pair(now_.Add(d), next_++), Entry{timer, std::move(fn)});
    return timer;
  }

  base::Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves the clock by d and fires every timer due meanwhile, in order; returns how many fired.
  int Advance(base::Duration d) {
    base::Time until;
    {
      std::lock_guard lock(mu_);
      until = now_.Add(d);
    }
    int fired = 0;
    for (;;) {
      Entry entry;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.begin();
        if (it == pending_.end() || it->first.first > until) {
          now_ = until;
          return fired;
        }
        now_ = it->first.first;
        entry = std::move(it->second);
        pending_.erase(it);
      }
      if (!entry.timer->stopped.exchange(true)) {
        entry.fn();
        ++fired;
      }
    }
  }

  // Timers neither fired nor stopped.
  int Armed() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [key, entry] : pending_) n += entry.timer->stopped ? 0 : 1;
    return n;
  }

 private:
  struct Timer : NodeTimer {
    std::atomic<bool> stopped{false};
    void Stop() override { stopped = true; }
  };
  struct Entry {
    std::shared_ptr<Timer> timer;
    std::function<void()> fn;
  };

  mutable std::mutex mu_;
  base::Time now_;
  std::uint64_t next_ = 0;
  std::map<std::pair<base::Time, std::uint64_t>, Entry> pending_;
};

// Refresh tasks wait here until the test runs them.
class TaskQueue {
 public:
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  // Runs tasks until none is left; returns how many ran.
  int RunAll() {
    int ran = 0;
    for (;;) {
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return ran;
      for (auto& task : tasks) task();
      ran += static_cast<int>(tasks.size());
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
};

// Options that drive the service from the test's thread.
inline NodeLifecycleOptions ManualOptions(ManualTimerSource& timers, TaskQueue& tasks) {
  NodeLifecycleOptions options;
  options.timers = std::shared_ptr<NodeTimerSource>(&timers, [](NodeTimerSource*) {});
  options.post = [&tasks](std::function<void()> fn) { tasks.Post(std::move(fn)); };
  options.now = [&timers] { return timers.Now(); };
  return options;
}

class FakeNodeCatalog : public NodeCatalogService {
 public:
  void SetNodes(std::vector<NodeCatalogEntry> nodes) {
    std::lock_guard lock(mu_);
    snapshot_.nodes = std::move(nodes);
    ++snapshot_.generation;
  }
  void ReplaceManifestInventory(const std::vector<NodeCatalogIdentity>&) override {}
  base::Error SetFavorite(const std::string& node_id, bool favorite) override {
    std::lock_guard lock(mu_);
    ++set_favorite_calls;
    for (NodeCatalogEntry& entry : snapshot_.nodes) {
      if (entry.node_id != node_id) continue;
      if (entry.is_favorite != favorite) {
        entry.is_favorite = favorite;
        ++snapshot_.generation;
      }
      return {};
    }
    return base::Errorf("{}: {}", ErrNodeCatalogEntryNotFound, node_id);
  }
  NodeCatalogSnapshot Snapshot() const override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  std::uint64_t Generation() const override {
    std::lock_guard lock(mu_);
    return snapshot_.generation;
  }
  std::pair<NodeCatalogSubscriberID, base::ChanPtr<NodeCatalogChanged>> Subscribe(bool) override {
    return {0, base::MakeChan<NodeCatalogChanged>(1)};
  }
  void Unsubscribe(NodeCatalogSubscriberID) override {}

  std::atomic<int> set_favorite_calls{0};

 private:
  mutable std::mutex mu_;
  NodeCatalogSnapshot snapshot_;
};

inline NodeCatalogEntry Entry(const std::string& id, const std::string& name = "",
                              bool is_self = false, bool favorite = false) {
  return {id, name, "100.64.0.1", is_self, name.empty() ? "" : name + ".corva", favorite};
}

// A peer the policy requires (permanent route), configured in the tunnel.
inline connectivity::ResolvedPeer RequiredPeer(const std::string& id,
                                               const std::string& link_state = "down") {
  connectivity::ResolvedPeer peer;
  peer.node_id = id;
  peer.online_state = "online";
  peer.tunnel_configured = true;
  peer.link_state = link_state;
  peer.requirement.permanent_route = true;
  return peer;
}

}  // namespace cv::runshared::testing
