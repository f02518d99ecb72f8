// Locks the thread-safety analysis follows (base/thread_annotations.h): Mutex, SharedMutex, the
// guards that hold them for a scope (MutexLock, ReaderLock, MutexTryLock) and CondVar, which
// waits on a MutexLock of a Mutex.
//
//   mutable base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void BumpLocked() REQUIRES(mu_);
//
//   base::MutexLock lock(mu_);
//   ready_.Wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });
//
// A lambda runs as a function of its own for the analysis: one that reads guarded fields under
// the caller's lock says so with REQUIRES (or REQUIRES_SHARED).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace cv::base {

class CondVar;

// An exclusive lock (std::mutex).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see so (a callback run under it).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A lock held exclusively by one writer or shared by readers (std::shared_mutex).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool TryLockShared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds M (Mutex, SharedMutex or another lock with Lock and Unlock) exclusively from construction
// to destruction; Unlock and Lock release and retake it within the scope, as std::unique_lock does.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }

 private:
  friend class CondVar;
  M& mu_;
  bool held_ = true;
};

// Tries once, without waiting, to take M (Mutex, SharedMutex or another lock with TryLock and
// Unlock) exclusively, and holds it to the end of the scope when it got it. Ask owns_lock once,
// before touching what the lock guards; the analysis counts the lock as held where it said true:
//
//   base::MutexTryLock lock(mu_);
//   if (!lock.owns_lock()) return;
template <class M>
class SCOPED_CAPABILITY MutexTryLock {
 public:
  explicit MutexTryLock(M& mu) EXCLUDES(mu) : mu_(mu), held_(mu.TryLock()) {}
  ~MutexTryLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexTryLock(const MutexTryLock&) = delete;
  MutexTryLock& operator=(const MutexTryLock&) = delete;

  bool owns_lock() const TRY_ACQUIRE(true) { return held_; }

 private:
  M& mu_;
  const bool held_;
};

// Holds M (a SharedMutex, or another shared lock with LockShared and UnlockShared) shared from
// construction to destruction.
template <class M = SharedMutex>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M& mu_;
};

// A condition variable (std::condition_variable) for a Mutex held by a MutexLock. The waits
// release the lock while blocked and hold it again when they return; a predicate runs with the
// lock held (annotate the lambda with REQUIRES).
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(MutexLock<Mutex>& lock) {
    std::unique_lock<std::mutex> held = Adopt(lock);
    cv_.wait(held);
    held.release();
  }
  template <class Pred>
  void Wait(MutexLock<Mutex>& lock, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(lock);
  }

  template <class Rep, class Period>
  std::cv_status WaitFor(MutexLock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d) {
    std::unique_lock<std::mutex> held = Adopt(lock);
    std::cv_status status = cv_.wait_for(held, d);
    held.release();
    return status;
  }
  // False when d passed with pred still false.
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d,
               Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> held = Adopt(lock);
    bool ok = cv_.wait_for(held, d, std::move(pred));
    held.release();
    return ok;
  }

  template <class Clock, class Dur>
  std::cv_status WaitUntil(MutexLock<Mutex>& lock,
                           const std::chrono::time_point<Clock, Dur>& deadline) {
    std::unique_lock<std::mutex> held = Adopt(lock);
    std::cv_status status = cv_.wait_until(held, deadline);
    held.release();
    return status;
  }
  // False when the deadline passed with pred still false.
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(MutexLock<Mutex>& lock, const std::chrono::time_point<Clock, Dur>& deadline,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> held = Adopt(lock);
    bool ok = cv_.wait_until(held, deadline, std::move(pred));
    held.release();
    return ok;
  }

 private:
  // The std::mutex under the lock, owned by a std::unique_lock for one wait and released back
  // to the MutexLock after it.
  static std::unique_lock<std::mutex> Adopt(MutexLock<Mutex>& lock) {
    return std::unique_lock<std::mutex>(lock.mu_.mu_, std::adopt_lock);
  }

  std::condition_variable cv_;
};

}  // namespace cv::base
