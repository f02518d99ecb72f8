#include "wireguard/ratelimiter/ratelimiter.h"

#include <utility>

#include "base/mutex.h"

namespace cv::wireguard::ratelimiter {
namespace {

constexpr std::int64_t kPacketsPerSecond = 20;
constexpr std::int64_t kPacketsBurstable = 5;
constexpr std::int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;
constexpr std::int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
constexpr auto kGarbageCollectTime = std::chrono::seconds(1);

}  // namespace

void Ratelimiter::Init() {
  base::MutexLock lock(table_->mu);
  table_->time_now = time_now_ ? time_now_ : [] { return Clock::now(); };
  StopCleanerLocked(*table_);
  table_->entries.clear();
  table_->cleaning = true;
}

void Ratelimiter::Close() {
  base::MutexLock lock(table_->mu);
  StopCleanerLocked(*table_);
  table_->cleaning = false;
}

void Ratelimiter::StopCleanerLocked(Table& table) {
  ++table.generation;
  if (table.cleaner) table.cleaner->Stop();
  table.cleaner = nullptr;
}

void Ratelimiter::ArmCleanerLocked(const std::shared_ptr<Table>& table) {
  if (!table->cleaning || table->cleaner) return;
  table->cleaner = base::Timer::AfterFunc(
      kGarbageCollectTime, [weak = std::weak_ptr<Table>(table), generation = table->generation] {
        Tick(weak, generation);
      });
}

void Ratelimiter::Tick(const std::weak_ptr<Table>& weak, std::uint64_t generation) {
  std::shared_ptr<Table> table = weak.lock();
  if (!table) return;
  // Close waits for this lock, so once it returns no callback reaches the clock or the table.
  base::MutexLock lock(table->mu);
  if (table->generation != generation || !table->cleaner) return;
  if (CleanupLocked(*table)) {
    table->cleaner = nullptr;  // the next new address arms a new one
  } else {
    table->cleaner->Reset(kGarbageCollectTime);
  }
}

bool Ratelimiter::CleanupLocked(Table& table) {
  const Clock::time_point now = table.time_now();
  std::erase_if(table.entries, [&](const auto& item) {
    base::MutexLock entry_lock(item.second->mu);
    return now - item.second->last_time > kGarbageCollectTime;
  });
  return table.entries.empty();
}

bool Ratelimiter::Allow(const base::Addr& addr) {
  {
    // The clock is read under the table lock: Init may replace it.
    base::ReaderLock lock(table_->mu);
    if (auto it = table_->entries.find(addr); it != table_->entries.end()) {
      return SpendLocked(*table_, *it->second);
    }
  }

  auto fresh = std::make_shared<RatelimiterEntry>();
  base::MutexLock lock(table_->mu);
  {
    base::MutexLock entry_lock(fresh->mu);  // not shared yet: for the analysis
    fresh->tokens = kMaxTokens - kPacketCost;
    fresh->last_time = table_->time_now();
  }
  // Another thread may have added the address meanwhile; its entry is kept.
  table_->entries.try_emplace(addr, std::move(fresh));
  ArmCleanerLocked(table_);
  return true;
}

bool Ratelimiter::SpendLocked(const Table& table, RatelimiterEntry& entry) {
  base::MutexLock lock(entry.mu);
  const Clock::time_point now = table.time_now();
  entry.tokens +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.last_time).count();
  entry.last_time = now;
  if (entry.tokens > kMaxTokens) entry.tokens = kMaxTokens;
  if (entry.tokens > kPacketCost) {
    entry.tokens -= kPacketCost;
    return true;
  }
  return false;
}

}  // namespace cv::wireguard::ratelimiter
