// Per-source rate limit of handshake messages: a token bucket of 20 messages per second with a
// burst of 5 for each source address. One Ratelimiter per device; while the table holds
// addresses, a cleaner timer on the executor drops those idle for more than a second every
// second, and it stops while the table is empty. Allow may be called from any number of threads;
// Init and Close from the device's owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <unordered_map>

#include "base/mutex.h"
#include "base/netip.h"
#include "base/timer.h"

namespace cv::wireguard::ratelimiter {

class Ratelimiter {
 public:
  using Clock = std::chrono::steady_clock;

  Ratelimiter() = default;
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;
  ~Ratelimiter() { Close(); }

  // The clock; each Init takes the one set then, the steady clock when none is.
  void SetClock(std::function<Clock::time_point()> now) { time_now_ = std::move(now); }

  // Starts from an empty table with a new cleaner, ending the cleaner of an earlier Init.
  void Init();
  // Ends the cleaner; once Close returns it runs no more. Allow keeps working on the table
  // afterwards.
  void Close();
  // Whether one handshake message from addr may be processed now. Requires Init.
  bool Allow(const base::Addr& addr);

 private:
  friend class RatelimiterTestPeer;

  struct RatelimiterEntry {
    base::Mutex mu;
    Clock::time_point last_time GUARDED_BY(mu);
    std::int64_t tokens GUARDED_BY(mu) = 0;  // credit in nanoseconds
  };

  // The limiter's state. The cleaner's timer callback holds it weakly, so a limiter that is gone
  // is never touched.
  struct Table {
    base::SharedMutex mu;
    std::function<Clock::time_point()> time_now;  // set by Init
    std::unordered_map<base::Addr, std::shared_ptr<RatelimiterEntry>> entries GUARDED_BY(mu);
    // One per Init; a callback of an earlier cleaner, or one after Close, does nothing.
    std::uint64_t generation GUARDED_BY(mu) = 0;
    bool cleaning GUARDED_BY(mu) = false;  // between Init and Close
    // Armed while cleaning and entries is not empty.
    std::shared_ptr<base::Timer> cleaner GUARDED_BY(mu);
  };

  // Drops entries idle for more than a second; whether the table is empty afterwards.
  static bool CleanupLocked(Table& table) REQUIRES(table.mu);
  // Arms the cleaner unless it is armed.
  static void ArmCleanerLocked(const std::shared_ptr<Table>& table) REQUIRES(table->mu);
  // The cleaner's callback: cleans up and ticks again a second later unless the table is empty.
  static void Tick(const std::weak_ptr<Table>& weak, std::uint64_t generation);
  // Takes one message's cost from entry's credit, topped up for the time since its last use.
  static bool SpendLocked(const Table& table, RatelimiterEntry& entry) REQUIRES_SHARED(table.mu);
  // Stops the cleaner of the current generation.
  static void StopCleanerLocked(Table& table) REQUIRES(table.mu);

  std::function<Clock::time_point()> time_now_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace cv::wireguard::ratelimiter
