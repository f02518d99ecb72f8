// The host's interfaces: the snapshot task, taking in and logging host snapshots, and the change
// subscribers.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "pkg/runtime/component/network/component.h"
#include "pkg/runtime/runshared/diagnostics/discovered_networks.h"

namespace cv::component::network {
namespace {

constexpr int kSnapshotQueueCapacity = 32;

// Equal but for every interface's traffic figures.
bool EqualDiscoveredFactsForNotification(runshared::DiscoveredNetworkFacts a,
                                         runshared::DiscoveredNetworkFacts b) {
  for (runshared::DiscoveredNetworkFacts* facts : {&a, &b}) {
    if (!facts->interfaces) continue;
    for (runshared::DiscoveredInterface& interface : *facts->interfaces) interface.metrics = {};
  }
  return a == b;
}

}  // namespace

base::Error Component::StartNetworking() {
  if (ctx_) return {};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  if (base::Error err = networking_->Start(ctx)) {
    cancel();
    return err;
  }
  ctx_ = ctx;
  cancel_ = cancel;
  ProcessSnapshot(networking_->Snapshot());
  auto [queue, unsubscribe] = networking_->Subscribe(ctx, kSnapshotQueueCapacity);
  unsubscribe_ = std::move(unsubscribe);
  snapshot_queue_ = std::move(queue);
  return {};
}

void Component::StartSnapshotTask() {
  if (!ctx_ || snapshot_task_.joinable()) return;
  snapshot_task_ = std::jthread([this, ctx = *ctx_, queue = std::move(snapshot_queue_)] {
    base::SetThreadName("net-snapshots");
    RunSnapshotTask(ctx, queue);
  });
}

void Component::StopNetworking() {
  if (unsubscribe_) std::exchange(unsubscribe_, {})();
  if (cancel_) std::exchange(cancel_, {})();
  if (snapshot_task_.joinable()) snapshot_task_.join();
  snapshot_queue_.reset();
  if (ctx_) {
    ctx_.reset();
    networking_->Stop();
  }
}

void Component::RunSnapshotTask(const base::Context& ctx, base::ChanPtr<platnet::Snapshot> queue) {
  for (;;) {
    base::Result<platnet::Snapshot> snapshot = queue->Recv(ctx);
    if (ctx.Done()) {
      log().Info("Network service stopped");
      return;
    }
    if (!snapshot.ok()) return;  // the subscription ended
    const bool completeness_changed = ProcessSnapshot(*snapshot);
    const bool stored = UpdateResolvedNetworkState();
    CollectAndStoreLocalFacts();
    if (completeness_changed && !stored) RestoreState();
  }
}

bool Component::ProcessSnapshot(const platnet::Snapshot& snapshot) {
  runshared::DiscoveredNetworkFacts converted = runshared::BuildDiscoveredNetworkFacts(snapshot);
  base::MutexLock lock(mu_);
  const bool changed = !EqualDiscoveredFactsForNotification(discovered_facts_, converted);
  discovered_facts_ = std::move(converted);
  const bool was_complete = std::exchange(discovery_complete_, snapshot.collection_complete);
  const bool completeness_changed = was_complete != snapshot.collection_complete;
  if (changed || completeness_changed) PublishNetworkChangedLocked();
  LogSnapshotChangeLocked(snapshot);
  return completeness_changed;
}

void Component::LogSnapshotChangeLocked(const platnet::Snapshot& snapshot) {
  platnet::Snapshot current = snapshot.WithoutMetrics();
  if (has_logged_snapshot_) {
    // Equal ignores updated_at.
    const platnet::Snapshot last = last_logged_snapshot_.WithoutMetrics();
    if (current.Equal(last)) return;
    log().Debug("Network snapshot changed");
    for (const std::string& line : current.ChangeLines(last)) {
      log().Debugf("  {}", line);
    }
  } else {
    log().Debug("Initial network snapshot");
    for (const std::string& line : current.ChangeLines(platnet::Snapshot())) {
      log().Tracef("  {}", line);
    }
  }
  current.LogTraceTable(&log());
  last_logged_snapshot_ = snapshot.Clone();
  has_logged_snapshot_ = true;
}

runshared::DiscoveredNetworkFacts Component::GetDiscoveredNetworks() const {
  base::ReaderLock lock(mu_);
  return discovered_facts_;
}

runshared::NetworkSnapshot Component::GetNetworkSnapshot() const {
  base::ReaderLock lock(mu_);
  runshared::NetworkSnapshot out;
  out.generation = snapshot_generation_;
  out.discovered = discovered_facts_;
  for (const std::shared_ptr<runshared::AttachedNetwork>& attached : attached_networks_) {
    out.attached.push_back(*attached);
  }
  for (const runshared::LocalNetworkFacts& fact : local_facts_) {
    runshared::LocalNetworkFacts copy = fact;
    if (fact.dns) copy.dns = std::make_shared<const runshared::LocalNetworkDNSFacts>(*fact.dns);
    out.local_facts.push_back(std::move(copy));
  }
  return out;
}

std::pair<runshared::NetworkSubscriberID, base::ChanPtr<runshared::NetworkChangedEvent>>
Component::Subscribe(bool initial) {
  base::MutexLock lock(mu_);
  const runshared::NetworkSubscriberID id = next_subscriber_id_++;
  auto queue = base::MakeChan<runshared::NetworkChangedEvent>(1);
  if (initial) queue->TrySend({});
  subscriber_channels_.emplace(id, queue);
  return {id, queue};
}

void Component::Unsubscribe(runshared::NetworkSubscriberID id) {
  base::MutexLock lock(mu_);
  auto it = subscriber_channels_.find(id);
  if (it == subscriber_channels_.end()) return;
  it->second->Close();
  subscriber_channels_.erase(it);
}

void Component::ClearNetworkSubscribers() {
  base::MutexLock lock(mu_);
  for (const auto& [id, queue] : subscriber_channels_) queue->Close();
  subscriber_channels_.clear();
}

}  // namespace cv::component::network
