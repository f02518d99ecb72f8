// StatusTracker: turns a runtime's facts (state machine state, last error, uplink state, the
// required peers' links, the tunnel's state) into the status word users see and the runtime
// information, with a short overlay that shows an activation or deactivation at once and
// "Timeout" for 3 s when an activation has not settled 10 s after the request. It publishes
// "runtime.status.changed" and "runtime.info.changed" on the process-wide bus.
//
// Threads: only the runtime's loop calls it. Its two timers only post expiries, without
// waiting, into the overlay queue that the loop serves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/records/runtime_info.h"

namespace cv::runtime {

enum class OverlayEventKind {
  kStartActivation,
  kStartDeactivation,
  kActivationExpired,
  kTimeoutDisplayExpired,
};

struct OverlayEvent {
  OverlayEventKind kind = OverlayEventKind::kStartActivation;
  std::uint64_t generation = 0;
};

inline constexpr std::size_t kOverlayQueueCapacity = 32;

// What the tracker reads of the runtime at each evaluation.
struct RuntimeFacts {
  std::string state;  // the state machine's current state
  const base::Error* last_error = nullptr;
  // The registration was forgotten on this node: the node waits for its user to join.
  bool registration_forgotten = false;
};

class StatusTracker {
 public:
  StatusTracker(std::shared_ptr<runshared::Context> context,
                std::shared_ptr<base::TimeSource> clock,
                base::ChanPtr<OverlayEvent> overlay_events);
  StatusTracker(const StatusTracker&) = delete;
  StatusTracker& operator=(const StatusTracker&) = delete;
  ~StatusTracker();

  void HandleOverlayEvent(OverlayEventKind kind, std::uint64_t generation,
                          const RuntimeFacts& facts);
  // On every state change, before it is handled.
  void ClearDeactivationOverlayIfNeeded(const std::string& old_state, const std::string& new_state);
  // Stops both timers; also when the loop ends.
  void ClearRuntimeOverlay();

  runshared::RuntimeStatus RuntimeStatusSnapshot(const RuntimeFacts& facts) const;
  runshared::RuntimeInfo RuntimeInfoSnapshot(const RuntimeFacts& facts) const;
  // "runtime.status.changed" when the word changed since the last evaluation (never on the
  // first), "runtime.info.changed" when the information differs from the last published.
  void PublishRuntimeInfoIfChanged(const RuntimeFacts& facts);

 private:
  void StartActivationOverlay(const RuntimeFacts& facts);
  void EnterTimeoutOverlay();
  void StartDeactivationOverlay(const RuntimeFacts& facts);
  void StopRuntimeActivationTimer();
  void StopRuntimeTimeoutDisplayTimer();
  std::shared_ptr<base::ClockTimer> Arm(base::Duration d, OverlayEventKind kind,
                                        std::uint64_t generation);
  // The peers' word and whether it is defined (only in "Up").
  std::pair<runshared::RuntimeStatus, bool> RuntimePeerAggregate(const RuntimeFacts& facts) const;
  runshared::RuntimeStatus UnregisteredRuntimeStatus(const RuntimeFacts& facts) const;
  std::string UnregisteredUplinkErrorMessage(const RuntimeFacts& facts) const;

  const std::shared_ptr<runshared::Context> context_;
  const std::shared_ptr<base::TimeSource> clock_;
  const base::ChanPtr<OverlayEvent> overlay_events_;

  runshared::RuntimeInfo last_runtime_info_;
  bool has_published_runtime_info_ = false;
  runshared::RuntimeStatus last_runtime_status_;
  bool has_published_runtime_status_ = false;
  std::string overlay_phase_;  // empty, "activating", "timeout" or "deactivating"
  std::uint64_t activation_generation_ = 0;
  std::uint64_t timeout_display_generation_ = 0;
  std::shared_ptr<base::ClockTimer> runtime_activation_timer_;
  std::shared_ptr<base::ClockTimer> runtime_timeout_display_timer_;
};

}  // namespace cv::runtime
