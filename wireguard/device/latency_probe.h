// Latency probes of one peer: a probe (type 6) with a fresh token goes out, the peer's
// acknowledgement (type 7) with the same token completes it, and half the round trip is kept as
// the peer's one-way latency. One probe is in flight at a time; a request meanwhile is remembered
// and sent when the current probe ends. Probes that cannot leave are retried after 250 ms, 500 ms
// and 1 s; probes that left and got no answer end after 5 s. The peer's periodic timer asks for a
// probe every 15 s while its link is up.
//
// LatencyProbe is the `latency` record of a Peer. It acts on the peer only through a
// LatencyProbeHost, so every call takes the host of the peer it belongs to. Safe from any thread:
// the probe state is guarded by the latency lock, sends happen outside it, and the measurement is
// kept in atomics that Latency reads without the lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/mutex.h"
#include "wireguard/device/constants.h"
#include "wireguard/device/control_message.h"
#include "wireguard/device/logger.h"

namespace cv::wireguard::device {

inline constexpr Clock::duration kLatencyProbeInterval = std::chrono::seconds(15);
inline constexpr Clock::duration kLatencyProbeTimeout = std::chrono::seconds(5);
inline constexpr std::array<Clock::duration, 3> kLatencyProbeRetryDelays = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000)};

enum class LatencyTimer { kPeriodic, kRetry, kTimeout };

// What a latency probe needs of its peer and device.
class LatencyProbeHost {
 public:
  // The peer is running and its device is up.
  virtual bool Running() const = 0;
  // The peer's link is up by the link watchdog.
  virtual bool LinkUp() const = 0;
  // The device's next probe token (shared with the link watchdog's probes).
  virtual std::uint64_t NextProbeToken() = 0;
  virtual ControlSendResult SendControl(std::uint32_t type,
                                        std::span<const std::uint8_t> payload) = 0;
  // Arming and disarming never wait for a running handler: both are called under the latency
  // lock, which the handlers take.
  virtual void ArmTimer(LatencyTimer timer, Clock::duration delay) = 0;
  virtual void DisarmTimer(LatencyTimer timer) = 0;
  virtual Clock::time_point Now() const = 0;
  // Wall-clock nanoseconds since the Unix epoch, for the measurement's time.
  virtual std::int64_t UnixNanos() const = 0;
  virtual const Logger& Log() const = 0;
  virtual std::string_view PeerName() const = 0;

 protected:
  ~LatencyProbeHost() = default;
};

class LatencyProbe {
 public:
  // Starts a probe, or marks one pending while a probe is in flight (true). A fresh request with
  // retries allowed restarts the retry count; a failed send then schedules a retry, whose result
  // is returned. False when the peer is not running or nothing could be sent without a retry.
  bool TriggerLatencyProbeWithRetry(LatencyProbeHost& host, bool retries_allowed, bool is_retry);
  // Answers a received probe with an acknowledgement carrying its token.
  void HandleLatencyProbe(LatencyProbeHost& host, std::uint64_t token);
  // Completes the probe in flight when token is its token; any other token changes nothing.
  void HandleLatencyAck(LatencyProbeHost& host, std::uint64_t token);
  // Ends the probe in flight without a measurement.
  void HandleLatencyProbeTimeout(LatencyProbeHost& host);
  // Ends the probe in flight if it has token, starting the pending one if any.
  void CompleteLatencyProbe(LatencyProbeHost& host, std::uint64_t token, bool stop_timeout);
  // Arms the retry timer with the next delay; false once three retries were scheduled.
  bool ScheduleLatencyProbeRetry(LatencyProbeHost& host);
  void ClearLatencyProbeRetry(LatencyProbeHost& host);
  // Back to idle (the peer starts or stops); keeps the last measurement.
  void ResetLatencyProbeState(LatencyProbeHost& host);

  void ExpiredLatencyProbePeriodic(LatencyProbeHost& host);
  void ExpiredLatencyProbeRetry(LatencyProbeHost& host);
  void ExpiredLatencyProbeTimeout(LatencyProbeHost& host);

  void StoreLatency(Clock::duration latency, std::int64_t unix_nanos);
  // The last one-way latency; none before the first measurement.
  std::optional<Clock::duration> Latency() const;
  // When the last measurement was stored, in nanoseconds since the Unix epoch (0 for none).
  std::int64_t LatencyAtUnixNanos() const { return last_at_nano_.load(); }

 private:
  std::atomic<std::int64_t> last_nanos_{0};
  std::atomic<std::int64_t> last_at_nano_{0};
  std::atomic<bool> valid_{false};

  base::Mutex mutex_;
  bool active_ GUARDED_BY(mutex_) = false;
  bool pending_ GUARDED_BY(mutex_) = false;
  std::uint64_t token_ GUARDED_BY(mutex_) = 0;
  Clock::time_point sent_at_ GUARDED_BY(mutex_){};
  int retry_attempt_ GUARDED_BY(mutex_) = 0;
};

}  // namespace cv::wireguard::device
