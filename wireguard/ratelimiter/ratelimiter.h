// Per-source rate limit of handshake messages: a token bucket of 20 messages per second with a
// burst of 5 for each source address. One Ratelimiter per device; while the table holds
// addresses, a cleaner timer on the executor drops those idle for more than a second every
// second, and it stops while the table is empty. Allow may be called from any number of threads;
// Init and Close from the device's owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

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
  std::function<Clock::time_point()> time_now;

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
    std::mutex mu;
    Clock::time_point last_time;
    std::int64_t tokens = 0;  // credit in nanoseconds
  };

  // The limiter's state. The cleaner's timer callback holds it weakly, so a limiter that is gone
  // is never touched.
  struct Table {
    std::shared_mutex mu;
    std::function<Clock::time_point()> time_now;  // set by Init
    std::unordered_map<base::Addr, std::shared_ptr<RatelimiterEntry>> entries;
    // One per Init; a callback of an earlier cleaner, or one after Close, does nothing.
    std::uint64_t generation = 0;
    bool cleaning = false;                 // between Init and Close
    std::shared_ptr<base::Timer> cleaner;  // armed while cleaning and entries is not empty
  };

  // Drops entries idle for more than a second; whether the table is empty afterwards. Requires
  // table.mu held exclusively.
  static bool CleanupLocked(Table& table);
  // Arms the cleaner unless it is armed. Requires table->mu held exclusively.
  static void ArmCleanerLocked(const std::shared_ptr<Table>& table);
  // The cleaner's callback: cleans up and ticks again a second later unless the table is empty.
  static void Tick(const std::weak_ptr<Table>& weak, std::uint64_t generation);
  // Takes one message's cost from entry's credit, topped up for the time since its last use.
  // Requires table.mu held, shared or exclusively.
  static bool SpendLocked(const Table& table, RatelimiterEntry& entry);
  // Stops the cleaner of the current generation. Requires table.mu held exclusively.
  static void StopCleanerLocked(Table& table);

  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace cv::wireguard::ratelimiter
