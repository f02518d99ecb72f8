// For the tests of control messages, latency probes and the link watchdog: timers on a manual
// clock, a logger that keeps both kinds of lines and a bind that records (or loses) what it
// sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "wireguard/conn/conn.h"
#include "wireguard/device/constants.h"
#include "wireguard/device/logger.h"
#include "wireguard/device/noise_messages.h"

namespace cv::wireguard::device::control_testing {

// One-shot timers keyed by an id, on a clock that moves only by Advance. Safe from any thread;
// handlers run on the thread that advances, without the lock.
class ManualTimers {
 public:
  using Handler = std::function<void()>;

  void SetHandler(int id, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[id] = std::move(handler);
  }
  void Arm(int id, Clock::duration delay) {
    std::lock_guard lock(mu_);
    due_[id] = now_ + delay;
  }
  void Disarm(int id) {
    std::lock_guard lock(mu_);
    due_.erase(id);
  }
  // The time left until timer id fires; none when it is not armed.
  std::optional<Clock::duration> Left(int id) const {
    std::lock_guard lock(mu_);
    auto it = due_.find(id);
    if (it == due_.end()) return std::nullopt;
    return it->second - now_;
  }
  Clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves the clock by d, firing every timer that falls due on the way in time order.
  void Advance(Clock::duration d) {
    std::unique_lock lock(mu_);
    const Clock::time_point target = now_ + d;
    for (;;) {
      auto next = due_.end();
      for (auto it = due_.begin(); it != due_.end(); ++it) {
        if (it->second <= target && (next == due_.end() || it->second < next->second)) next = it;
      }
      if (next == due_.end()) break;
      const int id = next->first;
      now_ = next->second;
      due_.erase(next);
      Handler handler = handlers_[id];
      lock.unlock();
      if (handler) handler();
      lock.lock();
    }
    now_ = target;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point now_{std::chrono::hours(1)};
  std::map<int, Clock::time_point> due_;
  std::map<int, Handler> handlers_;
};

class CapturedLog {
 public:
  CapturedLog()
      : logger_{LogFunction([this](std::string_view line) { Add("verbose: ", line); }),
                LogFunction([this](std::string_view line) { Add("error: ", line); })} {}
  const Logger& logger() const { return logger_; }
  // Every line so far, prefixed "verbose: " or "error: ".
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(std::string_view kind, std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(kind) + std::string(line));
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_;
};

// A bind over another that records the type and size of every datagram sent, and loses them
// all (reporting success, as a lossy path would) while drop_sends is set. A hook set with
// OnSend sees each datagram as it is recorded, on the sending thread.
class RecordingBind final : public conn::Bind {
 public:
  struct Datagram {
    std::uint8_t type;
    std::size_t size;
    std::uint64_t counter;  // of a transport message; 0 for the others
  };

  explicit RecordingBind(std::shared_ptr<conn::Bind> inner) : inner_(std::move(inner)) {}

  int BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }
  base::Result<conn::OpenResult> Open(std::uint16_t port) override { return inner_->Open(port); }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const conn::EndpointPtr& endpoint) override {
    std::vector<Datagram> recorded;
    std::function<void(const Datagram&)> hook;
    {
      std::lock_guard lock(mu_);
      for (const auto& buf : bufs) {
        const std::uint8_t type = buf.empty() ? std::uint8_t{0} : buf[0];
        const bool transport = type == kMessageTransportType && buf.size() >= 16;
        recorded.push_back(
            {type, buf.size(), transport ? boost::endian::load_little_u64(buf.data() + 8) : 0});
        sent_.push_back(recorded.back());
      }
      hook = on_send_;
    }
    if (hook) {
      for (const Datagram& datagram : recorded) hook(datagram);
    }
    if (drop_sends.load()) return {};
    return inner_->Send(bufs, endpoint);
  }
  base::Error SetMark(std::uint32_t mark) override { return inner_->SetMark(mark); }

  std::vector<Datagram> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Datagrams of the given message type sent so far.
  std::vector<Datagram> SentOfType(std::uint8_t type) const {
    std::vector<Datagram> of_type;
    for (const Datagram& d : Sent()) {
      if (d.type == type) of_type.push_back(d);
    }
    return of_type;
  }

  void OnSend(std::function<void(const Datagram&)> hook) {
    std::lock_guard lock(mu_);
    on_send_ = std::move(hook);
  }

  std::atomic<bool> drop_sends{false};

 private:
  std::shared_ptr<conn::Bind> inner_;
  mutable std::mutex mu_;
  std::vector<Datagram> sent_;
  std::function<void(const Datagram&)> on_send_;
};

}  // namespace cv::wireguard::device::control_testing
