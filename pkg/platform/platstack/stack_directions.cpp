// The Stack's direction bookkeeping: the table operations under mu_, and the two sweeps that
// drop flows lwIP has let go of (closed connections after 100 ms steps, idle learned flows every
// few seconds). The sweeps ask lwIP between two holds of mu_, never under it.

#include "base/mutex.h"
#include "base/timer.h"
#include "pkg/platform/platstack/lwip_core.h"
#include "pkg/platform/platstack/stack.h"

namespace cv::platstack {
namespace {

constexpr auto kRetirementPeriod = std::chrono::milliseconds(100);
constexpr auto kIdleSweepPeriod = std::chrono::seconds(5);
// Idle flows looked at per sweep, so that one sweep holds the core lock only briefly.
constexpr std::size_t kIdleSweepBatch = 4096;

}  // namespace

void Stack::RegisterListenerDirections(const SocketKey& key, DirectionMask mask) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  tables_.RegisterListener(key, mask);
  UpdateFastStateLocked();
}

void Stack::UnregisterListenerDirections(const SocketKey& key) {
  base::MutexLock lock(mu_);
  tables_.UnregisterListener(key);
  UpdateFastStateLocked();
}

void Stack::RegisterDialDirection(const DialKey& key, Direction direction) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  tables_.RegisterDial(key, direction);
  UpdateFastStateLocked();
}

void Stack::UnregisterDialDirection(const DialKey& key, Direction direction) {
  base::MutexLock lock(mu_);
  tables_.UnregisterDial(key, direction);
  UpdateFastStateLocked();
}

void Stack::RegisterFlowDirection(Direction direction, const FlowKey& key) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  tables_.RegisterHeldFlow(key, direction);
  UpdateFastStateLocked();
}

void Stack::UnregisterFlowDirection(const FlowKey& key) {
  base::MutexLock lock(mu_);
  tables_.UnregisterFlow(key);
  UpdateFastStateLocked();
}

void Stack::HoldAcceptedFlow(const FlowKey& key) {
  base::MutexLock lock(mu_);
  if (!closed_) tables_.HoldFlow(key);
}

void Stack::ReleaseAbandonedFlow(const FlowKey& key) {
  // Its PCB is gone already; should lwIP hold the four-tuple again (a new connection from the
  // same port), the flow waits for that one as a closed connection's does.
  if (LwipHoldsFlowLocked(key)) {
    RetireFlowDirection(key);
  } else {
    UnregisterFlowDirection(key);
  }
}

void Stack::RetireFlowDirection(const FlowKey& key) {
  base::MutexLock lock(mu_);
  if (closed_ || !tables_.RetireFlow(key) || flow_retirement_scheduled_) return;
  flow_retirement_scheduled_ = true;
  base::Timer::AfterFunc(kRetirementPeriod, [weak = weak_from_this()] {
    if (auto stack = weak.lock()) stack->SweepRetiringFlowDirections();
  });
}

void Stack::ScheduleIdleSweepLocked() {
  if (idle_sweep_scheduled_ || !tables_.HasLearnedFlows()) return;
  idle_sweep_scheduled_ = true;
  base::Timer::AfterFunc(kIdleSweepPeriod, [weak = weak_from_this()] {
    if (auto stack = weak.lock()) stack->SweepIdleFlowDirections();
  });
}

bool Stack::LwipHoldsFlowLocked(const FlowKey& key) {
  return key.local_addr.IsValid() &&
         HasLwipEndpoint(key.transport, ToLwipAddr(key.local_addr), key.local_port,
                         ToLwipAddr(key.remote_addr), key.remote_port, /*exact_only=*/true);
}

std::vector<FlowKey> Stack::FlowsWithoutEndpoint(std::vector<FlowKey> flows) {
  CoreLock core;
  std::erase_if(flows, &LwipHoldsFlowLocked);
  return flows;
}

void Stack::SweepRetiringFlowDirections() {
  std::vector<FlowKey> retiring;
  {
    base::MutexLock lock(mu_);
    if (closed_) {
      flow_retirement_scheduled_ = false;
      return;
    }
    retiring = tables_.RetiringFlows();
  }
  const std::vector<FlowKey> released = FlowsWithoutEndpoint(std::move(retiring));
  base::MutexLock lock(mu_);
  if (closed_) {
    flow_retirement_scheduled_ = false;
    return;
  }
  for (const FlowKey& key : released) tables_.RemoveRetiringFlow(key);
  if (!released.empty()) UpdateFastStateLocked();
  if (!tables_.HasRetiringFlows()) {
    flow_retirement_scheduled_ = false;
    return;
  }
  base::Timer::AfterFunc(kRetirementPeriod, [weak = weak_from_this()] {
    if (auto stack = weak.lock()) stack->SweepRetiringFlowDirections();
  });
}

void Stack::SweepIdleFlowDirections() {
  const Clock::time_point cutoff = Clock::now() - kLearnedFlowIdleTimeout;
  std::vector<FlowKey> idle;
  {
    base::MutexLock lock(mu_);
    if (closed_) {
      idle_sweep_scheduled_ = false;
      return;
    }
    idle = tables_.IdleLearnedFlows(cutoff, kIdleSweepBatch);
  }
  const std::vector<FlowKey> released = FlowsWithoutEndpoint(std::move(idle));
  base::MutexLock lock(mu_);
  idle_sweep_scheduled_ = false;
  if (closed_) return;
  // A flow that carried a packet since the first look is no longer idle and stays.
  for (const FlowKey& key : released) tables_.RemoveIdleLearnedFlow(key, cutoff);
  if (!released.empty()) UpdateFastStateLocked();
  ScheduleIdleSweepLocked();
}

}  // namespace cv::platstack
