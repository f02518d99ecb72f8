// Per-thread shards for state that every query touches: each thread keeps to a slot of its
// own cache line, so concurrent queries do not bounce one line between cores. A thread claims
// a slot no live thread holds and frees it when it ends; only beyond kThreadShards live threads
// do threads share slots.
// - ShardedCounter: adds go to the thread's slot, a read sums the slots.
// - ShardedSharedMutex: a reader locks its thread's slot, a writer every slot in order. Fits
//   base::ReaderLock and base::MutexLock; for state that is read per query and written rarely.
// - ShardedShared: a shared_ptr held once per slot, each copy with a reference count of its
//   own, so that taking a reference touches only the thread's slot. Set under the write lock of
//   a ShardedSharedMutex, Get under its read lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace cv::component::dns {

inline constexpr std::size_t kThreadShards = 16;

namespace internal {
// Once per thread, from ThreadShard: the lowest slot no live thread holds, freed when the
// calling thread ends; when every slot is held, one to share, in turn.
std::size_t ClaimThreadShard();
}  // namespace internal

// The calling thread's slot, fixed for its life.
inline std::size_t ThreadShard() {
  thread_local const std::size_t shard = internal::ClaimThreadShard();
  return shard;
}

class ShardedCounter {
 public:
  void Add(std::int64_t n) { slots_[ThreadShard()].value.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Sum() const {
    std::int64_t sum = 0;
    for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::int64_t> value{0};
  };
  std::array<Slot, kThreadShards> slots_;
};

class CAPABILITY("mutex") ShardedSharedMutex {
 public:
  void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    for (Slot& s : slots_) s.mu.Lock();
  }
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    for (Slot& s : slots_) s.mu.Unlock();
  }
  void LockShared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS { slots_[ThreadShard()].mu.Lock(); }
  void UnlockShared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    slots_[ThreadShard()].mu.Unlock();
  }

 private:
  struct alignas(64) Slot {
    base::Mutex mu;  // one part of this lock: what it guards is the whole lock's
  };
  std::array<Slot, kThreadShards> slots_;
};

template <typename T>
class ShardedShared {
 public:
  void Set(const std::shared_ptr<T>& value) {
    for (Slot& s : slots_) {
      // The slot's own count, on a cache line of its own, owns a reference to value; Get hands
      // out aliases of it.
      auto owner = std::make_shared<Owner>(value);
      s.value = std::shared_ptr<T>(owner, owner->value.get());
    }
  }
  std::shared_ptr<T> Get() const { return slots_[ThreadShard()].value; }

 private:
  struct alignas(64) Owner {
    explicit Owner(std::shared_ptr<T> v) : value(std::move(v)) {}
    std::shared_ptr<T> value;
  };
  struct alignas(64) Slot {
    std::shared_ptr<T> value;
  };
  std::array<Slot, kThreadShards> slots_;
};

}  // namespace cv::component::dns
