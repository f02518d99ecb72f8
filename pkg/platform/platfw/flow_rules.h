// The firewall engine's record of which rule admitted each tracked flow: flow id -> matcher
// position in the installed policy. Shared with the tracker's removal listener, which may
// outlive the engine when the tracker is shared. Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/mutex.h"
#include "pkg/platform/platct/flow_state.h"

namespace cv::platfw {

class FlowRuleMap {
 public:
  std::optional<std::size_t> Find(platct::FlowID id);

  // Held through the commit of a new flow, so that its rule is recorded before another packet
  // of the flow can look for it. Recursive: a commit that evicts idle flows calls the removal
  // listener (Erase) on the committing thread while the lock is held.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }
  // With Lock() held.
  void InsertLocked(platct::FlowID id, std::size_t position) { positions_[id] = position; }

  // The tracker removed the flow.
  void Erase(platct::FlowID id);
  void Clear();

  // A replacement map built while the tracker re-evaluates its flows: ids recorded with
  // RecordRebuilt replace the whole map at FinishRebuild. Flows that the tracker removes in
  // between (sweeps, other users of a shared tracker) are left out of it as well.
  void BeginRebuild();
  void RecordRebuilt(platct::FlowID id, std::size_t position);
  void FinishRebuild();

 private:
  using Positions = std::unordered_map<platct::FlowID, std::size_t>;

  // Recursive (see Lock), which base::Mutex is not, so the analysis does not follow it.
  std::recursive_mutex mu_;
  Positions positions_;  // guarded by mu_

  base::Mutex rebuild_mu_;  // taken after mu_ when both are held
  bool rebuilding_ GUARDED_BY(rebuild_mu_) = false;
  Positions rebuilt_ GUARDED_BY(rebuild_mu_);
};

}  // namespace cv::platfw
