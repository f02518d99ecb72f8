#include "wireguard/ratelimiter/ratelimiter.h"

#include <utility>

namespace cv::wireguard::ratelimiter {
namespace {

constexpr std::int64_t kPacketsPerSecond = 20;
constexpr std::int64_t kPacketsBurstable = 5;
constexpr std::int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;
constexpr std::int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
constexpr auto kGarbageCollectTime = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<Ratelimiter::Cleaner> Ratelimiter::DetachCleanerLocked() {
  std::unique_ptr<Cleaner> old = std::move(stopReset);
  if (old) {
    std::lock_guard lock(old->mu);
    old->closed = true;
    old->wake.notify_one();
  }
  return old;
}

void Ratelimiter::Init() {
  std::unique_ptr<Cleaner> old;
  {
    std::unique_lock lock(mu);
    if (!timeNow) timeNow = [] { return Clock::now(); };
    old = DetachCleanerLocked();
    table.clear();
    stopReset = std::make_unique<Cleaner>();
    Cleaner& cleaner = *stopReset;
    cleaner.thread = std::thread([this, &cleaner] { RunCleaner(cleaner); });
  }
  // Joined outside the lock: the old cleaner may be waiting for it in Cleanup.
  if (old) old->thread.join();
}

void Ratelimiter::Close() {
  std::unique_ptr<Cleaner> old;
  {
    std::unique_lock lock(mu);
    old = DetachCleanerLocked();
  }
  if (old) old->thread.join();
}

void Ratelimiter::RunCleaner(Cleaner& cleaner) {
  bool ticking = false;
  Clock::time_point next_tick;
  std::unique_lock lock(cleaner.mu);
  for (;;) {
    const auto woken = [&] { return cleaner.closed || cleaner.restart_ticker; };
    if (ticking) {
      cleaner.wake.wait_until(lock, next_tick, woken);
    } else {
      cleaner.wake.wait(lock, woken);
    }
    if (cleaner.closed) return;
    if (cleaner.restart_ticker) {
      cleaner.restart_ticker = false;
      ticking = true;
      next_tick = Clock::now() + kGarbageCollectTime;
      continue;
    }
    if (Clock::now() < next_tick) continue;  // spurious wake-up
    next_tick += kGarbageCollectTime;
    // The table lock is never taken under the cleaner's own lock: Allow takes them the other way.
    lock.unlock();
    const bool empty = Cleanup();
    lock.lock();
    if (empty) ticking = false;
  }
}

bool Ratelimiter::Cleanup() {
  std::unique_lock lock(mu);
  const Clock::time_point now = timeNow();
  std::erase_if(table, [&](const auto& item) {
    std::lock_guard entry_lock(item.second->mu);
    return now - item.second->lastTime > kGarbageCollectTime;
  });
  return table.empty();
}

bool Ratelimiter::Allow(const base::Addr& addr) {
  std::shared_ptr<RatelimiterEntry> entry;
  {
    std::shared_lock lock(mu);
    if (auto it = table.find(addr); it != table.end()) entry = it->second;
  }

  if (!entry) {
    auto fresh = std::make_shared<RatelimiterEntry>();
    fresh->tokens = kMaxTokens - kPacketCost;
    fresh->lastTime = timeNow();
    std::unique_lock lock(mu);
    // Another thread may have added the address meanwhile; its entry is kept.
    table.try_emplace(addr, std::move(fresh));
    if (table.size() == 1 && stopReset) {
      std::lock_guard cleaner_lock(stopReset->mu);
      stopReset->restart_ticker = true;
      stopReset->wake.notify_one();
    }
    return true;
  }

  std::lock_guard lock(entry->mu);
  const Clock::time_point now = timeNow();
  entry->tokens +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry->lastTime).count();
  entry->lastTime = now;
  if (entry->tokens > kMaxTokens) entry->tokens = kMaxTokens;
  if (entry->tokens > kPacketCost) {
    entry->tokens -= kPacketCost;
    return true;
  }
  return false;
}

}  // namespace cv::wireguard::ratelimiter
