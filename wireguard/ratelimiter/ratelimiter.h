// Per-source rate limit of handshake messages: a token bucket of 20 messages per second with a
// burst of 5 for each source address. One Ratelimiter per device; its cleaner thread drops
// addresses idle for more than a second and sleeps while the table is empty. Allow may be called
// from any number of threads; Init and Close from the device's owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/netip.h"

namespace cv::wireguard::ratelimiter {

class Ratelimiter {
 public:
  using Clock = std::chrono::steady_clock;

  Ratelimiter() = default;
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;
  ~Ratelimiter() { Close(); }

  // The clock; the steady clock unless set before Init.
  std::function<Clock::time_point()> timeNow;

  // Starts from an empty table with a new cleaner, ending a cleaner from an earlier Init.
  void Init();
  // Ends the cleaner and waits for it. Allow keeps working on the table afterwards.
  void Close();
  // Whether one handshake message from addr may be processed now. Requires Init.
  bool Allow(const base::Addr& addr);

 private:
  friend class RatelimiterTestPeer;

  struct RatelimiterEntry {
    std::mutex mu;
    Clock::time_point lastTime;
    std::int64_t tokens = 0;  // credit in nanoseconds
  };

  // The cleaner thread's hand-over: a restart request for its ticker, or the end.
  struct Cleaner {
    std::mutex mu;
    std::condition_variable wake;
    bool restart_ticker = false;
    bool closed = false;
    std::thread thread;
  };

  void RunCleaner(Cleaner& cleaner);
  // Drops entries idle for more than a second; whether the table is empty afterwards.
  bool Cleanup();
  // Signals the current cleaner to end and hands it over for joining outside mu.
  std::unique_ptr<Cleaner> DetachCleanerLocked();

  std::shared_mutex mu;
  std::unique_ptr<Cleaner> stopReset;
  std::unordered_map<base::Addr, std::shared_ptr<RatelimiterEntry>> table;
};

}  // namespace cv::wireguard::ratelimiter
