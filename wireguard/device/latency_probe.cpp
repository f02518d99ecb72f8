#include "wireguard/device/latency_probe.h"

namespace cv::wireguard::device {

bool LatencyProbe::TriggerLatencyProbeWithRetry(LatencyProbeHost& host, bool retries_allowed,
                                                bool is_retry) {
  if (!host.Running()) return false;
  std::uint64_t token;
  {
    base::MutexLock lock(mutex_);
    if (retries_allowed && !is_retry) {
      retry_attempt_ = 0;
      host.DisarmTimer(LatencyTimer::kRetry);
    }
    if (active_) {
      pending_ = true;
      return true;
    }
    token = host.NextProbeToken();
    active_ = true;
    pending_ = false;
    token_ = token;
    sent_at_ = host.Now();
  }

  const ControlSendResult result = host.SendControl(kMessageProbeType, EncodeProbeToken(token));
  if (result.error) {
    host.Log().Verbosef("{} - Failed to send latency probe: {}", host.PeerName(),
                        result.error.Message());
  }
  if (!result.sent || result.error) {
    CompleteLatencyProbe(host, token, /*stop_timeout=*/false);
    return retries_allowed && ScheduleLatencyProbeRetry(host);
  }
  ClearLatencyProbeRetry(host);
  host.ArmTimer(LatencyTimer::kTimeout, kLatencyProbeTimeout);
  return true;
}

void LatencyProbe::HandleLatencyProbe(LatencyProbeHost& host, std::uint64_t token) {
  const ControlSendResult result = host.SendControl(kMessageProbeAckType, EncodeProbeToken(token));
  if (result.error) {
    host.Log().Verbosef("{} - Failed to send latency ack: {}", host.PeerName(),
                        result.error.Message());
  }
  if (!result.sent || result.error) {
    host.Log().Verbosef("{} - Skipped latency ack: no active session", host.PeerName());
  }
}

void LatencyProbe::HandleLatencyAck(LatencyProbeHost& host, std::uint64_t token) {
  Clock::time_point sent_at;
  {
    base::MutexLock lock(mutex_);
    if (!active_ || token_ != token) return;
    sent_at = sent_at_;
  }
  StoreLatency((host.Now() - sent_at) / 2, host.UnixNanos());
  CompleteLatencyProbe(host, token, /*stop_timeout=*/true);
}

void LatencyProbe::HandleLatencyProbeTimeout(LatencyProbeHost& host) {
  std::uint64_t token;
  {
    base::MutexLock lock(mutex_);
    if (!active_) return;
    token = token_;
  }
  CompleteLatencyProbe(host, token, /*stop_timeout=*/true);
}

void LatencyProbe::CompleteLatencyProbe(LatencyProbeHost& host, std::uint64_t token,
                                        bool stop_timeout) {
  if (stop_timeout) host.DisarmTimer(LatencyTimer::kTimeout);
  bool was_pending;
  {
    base::MutexLock lock(mutex_);
    if (!active_ || token_ != token) return;
    was_pending = pending_;
    active_ = false;
    pending_ = false;
    token_ = 0;
    sent_at_ = {};
  }
  if (was_pending) {
    TriggerLatencyProbeWithRetry(host, /*retries_allowed=*/true, /*is_retry=*/false);
  }
}

bool LatencyProbe::ScheduleLatencyProbeRetry(LatencyProbeHost& host) {
  if (!host.Running()) return false;
  Clock::duration delay;
  {
    base::MutexLock lock(mutex_);
    if (retry_attempt_ < 0 || retry_attempt_ >= static_cast<int>(kLatencyProbeRetryDelays.size())) {
      return false;
    }
    delay = kLatencyProbeRetryDelays[static_cast<std::size_t>(retry_attempt_)];
    ++retry_attempt_;
  }
  host.ArmTimer(LatencyTimer::kRetry, delay);
  return true;
}

void LatencyProbe::ClearLatencyProbeRetry(LatencyProbeHost& host) {
  host.DisarmTimer(LatencyTimer::kRetry);
  base::MutexLock lock(mutex_);
  retry_attempt_ = 0;
}

void LatencyProbe::ResetLatencyProbeState(LatencyProbeHost& host) {
  host.DisarmTimer(LatencyTimer::kRetry);
  base::MutexLock lock(mutex_);
  active_ = false;
  pending_ = false;
  token_ = 0;
  sent_at_ = {};
  retry_attempt_ = 0;
}

void LatencyProbe::ExpiredLatencyProbePeriodic(LatencyProbeHost& host) {
  if (!host.Running()) return;
  host.ArmTimer(LatencyTimer::kPeriodic, kLatencyProbeInterval);
  if (host.Running() && host.LinkUp()) {
    TriggerLatencyProbeWithRetry(host, /*retries_allowed=*/false, /*is_retry=*/false);
  }
}

void LatencyProbe::ExpiredLatencyProbeRetry(LatencyProbeHost& host) {
  TriggerLatencyProbeWithRetry(host, /*retries_allowed=*/true, /*is_retry=*/true);
}

void LatencyProbe::ExpiredLatencyProbeTimeout(LatencyProbeHost& host) {
  HandleLatencyProbeTimeout(host);
}

void LatencyProbe::StoreLatency(Clock::duration latency, std::int64_t unix_nanos) {
  last_nanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count());
  last_at_nano_.store(unix_nanos);
  valid_.store(true);
}

std::optional<Clock::duration> LatencyProbe::Latency() const {
  if (!valid_.load()) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(last_nanos_.load()));
}

}  // namespace cv::wireguard::device
