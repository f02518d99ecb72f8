#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace cv::base {
namespace {

// Whether another thread can take mu exclusively right now (try-lock from the owner is not
// allowed).
template <class M>
bool FreeForOthers(M& mu) {
  bool took = false;
  std::thread([&] {
    if (mu.TryLock()) {
      took = true;
      mu.Unlock();
    }
  }).join();
  return took;
}

bool SharedFreeForOthers(SharedMutex& mu) {
  bool took = false;
  std::thread([&] {
    if (mu.TryLockShared()) {
      took = true;
      mu.UnlockShared();
    }
  }).join();
  return took;
}

TEST(MutexTest, LockGuardsHoldAndReleaseTheirMutex) NO_THREAD_SAFETY_ANALYSIS {
  Mutex mu;
  SharedMutex shared;
  struct Case {
    std::string name;
    std::function<void()> run;  // returns holding what it says
    bool mu_free, shared_free, shared_free_for_readers;
  };
  std::vector<Case> cases = {
      {"a MutexLock holds its mutex", [&] { mu.Lock(); }, false, true, true},
      {"Unlock releases it", [&] { mu.Unlock(); }, true, true, true},
      {"a writer excludes readers", [&] { shared.Lock(); }, true, false, false},
      {"released", [&] { shared.Unlock(); }, true, true, true},
      {"a reader shares with readers only", [&] { shared.LockShared(); }, true, false, true},
      {"a second reader", [&] { ASSERT_TRUE(shared.TryLockShared()); }, true, false, true},
      {"both readers gone",
       [&] {
         shared.UnlockShared();
         shared.UnlockShared();
       },
       true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_EQ(FreeForOthers(mu), c.mu_free);
    EXPECT_EQ(FreeForOthers(shared), c.shared_free);
    EXPECT_EQ(SharedFreeForOthers(shared), c.shared_free_for_readers);
  }
}

TEST(MutexTest, ScopedLocksReleaseOnUnlockAndAtTheEndOfTheirScope) {
  Mutex mu;
  SharedMutex shared;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();
  }  // not released twice
  EXPECT_TRUE(FreeForOthers(mu));
  {
    MutexLock lock(shared);
    EXPECT_FALSE(SharedFreeForOthers(shared));
  }
  {
    ReaderLock lock(shared);
    EXPECT_TRUE(SharedFreeForOthers(shared));
    EXPECT_FALSE(FreeForOthers(shared));
  }
  EXPECT_TRUE(FreeForOthers(shared));
}

TEST(MutexTest, TryLockHoldsOnlyWhatItGotUntilTheEndOfItsScope) NO_THREAD_SAFETY_ANALYSIS {
  Mutex mu;
  SharedMutex shared;
  struct Case {
    std::string name;
    bool on_shared;                 // tries shared, else mu
    std::function<void()> hold;     // what this thread holds during the try
    std::function<void()> release;  // and gives back after it
    bool owns;
  };
  const auto nothing = [] {};
  std::vector<Case> cases = {
      {"a free mutex", false, nothing, nothing, true},
      {"a mutex held elsewhere", false, [&] { mu.Lock(); }, [&] { mu.Unlock(); }, false},
      {"a free shared mutex", true, nothing, nothing, true},
      {"a shared mutex a reader holds", true, [&] { shared.LockShared(); },
       [&] { shared.UnlockShared(); }, false},
      {"a shared mutex a writer holds", true, [&] { shared.Lock(); }, [&] { shared.Unlock(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.hold();
    bool owned = false;
    bool taken_inside = false;
    // On a thread of its own: trying a lock its own thread holds is not allowed.
    std::thread([&] {
      if (c.on_shared) {
        MutexTryLock lock(shared);
        owned = lock.owns_lock();
        taken_inside = !FreeForOthers(shared);
      } else {
        MutexTryLock lock(mu);
        owned = lock.owns_lock();
        taken_inside = !FreeForOthers(mu);
      }
    }).join();
    c.release();
    EXPECT_EQ(owned, c.owns);
    if (owned) {
      EXPECT_TRUE(taken_inside);
    }
    EXPECT_TRUE(FreeForOthers(mu));  // released with its scope
    EXPECT_TRUE(FreeForOthers(shared));
  }
}

class CondVarTest : public ::testing::Test {
 protected:
  // Sets ready_ from another thread; the waits' predicates make it irrelevant whether that
  // happens before or during the wait.
  std::thread Signal() {
    return std::thread([this] {
      {
        MutexLock lock(mu_);
        ready_ = true;
      }
      cv_.NotifyAll();
    });
  }

  Mutex mu_;
  CondVar cv_;
  bool ready_ GUARDED_BY(mu_) = false;
};

TEST_F(CondVarTest, WaitsReturnHoldingTheLockOnceThePredicateHolds) {
  using std::chrono::hours;
  struct Case {
    std::string name;
    std::function<bool(MutexLock<Mutex>&)> wait;  // true when the predicate held
  };
  std::vector<Case> cases = {
      {"Wait",
       [this](MutexLock<Mutex>& lock) {
         cv_.Wait(lock, [&]() REQUIRES(mu_) { return ready_; });
         return true;
       }},
      {"WaitFor",
       [this](MutexLock<Mutex>& lock) {
         return cv_.WaitFor(lock, hours(1), [&]() REQUIRES(mu_) { return ready_; });
       }},
      {"WaitUntil",
       [this](MutexLock<Mutex>& lock) {
         return cv_.WaitUntil(lock, std::chrono::steady_clock::now() + hours(1),
                              [&]() REQUIRES(mu_) { return ready_; });
       }},
      {"Wait without predicate",
       [this](MutexLock<Mutex>& lock) REQUIRES(mu_) {
         while (!ready_) cv_.Wait(lock);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutexLock lock(mu_);
    ready_ = false;
    std::thread signal = Signal();
    EXPECT_TRUE(c.wait(lock));
    EXPECT_TRUE(ready_);
    EXPECT_FALSE(FreeForOthers(mu_));
    lock.Unlock();
    signal.join();
  }
}

TEST_F(CondVarTest, TimedWaitsReportAPredicateStillFalse) {
  MutexLock lock(mu_);
  auto never = [&]() REQUIRES(mu_) { return ready_; };
  EXPECT_FALSE(cv_.WaitFor(lock, std::chrono::seconds(0), never));
  EXPECT_FALSE(cv_.WaitUntil(lock, std::chrono::steady_clock::now(), never));
  EXPECT_EQ(cv_.WaitFor(lock, std::chrono::seconds(0)), std::cv_status::timeout);
  EXPECT_FALSE(FreeForOthers(mu_));
}

}  // namespace
}  // namespace cv::base
