#include "base/context.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace cv::base {
namespace {

using std::chrono::milliseconds;

// Generous bound for things that should happen almost at once; only reached on failure.
constexpr auto kPatience = std::chrono::seconds(5);

TEST(ContextTest, EndsWithTheRightError) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFunc>()> make;
    Error want;
  };
  const Case cases[] = {
      {"cancel",
       [] {
         auto pair = WithCancel(Background());
         pair.second();
         return pair;
       },
       Canceled},
      {"timeout", [] { return WithTimeout(Background(), milliseconds(5)); }, DeadlineExceeded},
      {"deadline already passed", [] { return WithDeadline(Background(), Clock::now()); },
       DeadlineExceeded},
      {"negative timeout", [] { return WithTimeout(Background(), milliseconds(-1)); },
       DeadlineExceeded},
      {"cancel after deadline keeps the first error",
       [] {
         auto pair = WithTimeout(Background(), milliseconds(0));
         pair.second();
         return pair;
       },
       DeadlineExceeded},
      {"parent cancelled",
       [] {
         auto [parent, cancel] = WithCancel(Background());
         auto child = WithTimeout(parent, std::chrono::hours(1));
         cancel();
         return child;
       },
       Canceled},
      {"parent already cancelled",
       [] {
         auto [parent, cancel] = WithCancel(Background());
         cancel();
         return WithCancel(parent);
       },
       Canceled},
      {"parent deadline reaches a cancel child",
       [] {
         auto [parent, cancel] = WithTimeout(Background(), milliseconds(5));
         return WithCancel(parent);
       },
       DeadlineExceeded},
      {"parent deadline is earlier than the child's",
       [] {
         auto [parent, cancel] = WithTimeout(Background(), milliseconds(5));
         return WithTimeout(parent, std::chrono::hours(1));
       },
       DeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.make();
    ASSERT_TRUE(ctx.Wait(kPatience));
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), c.want) << ctx.Err().Message();
    cancel();  // idempotent
    EXPECT_EQ(ctx.Err(), c.want);
  }
}

TEST(ContextTest, ErrorTexts) {
  EXPECT_EQ(Canceled.Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(ContextTest, LiveContextReportsNothing) {
  Context background;
  EXPECT_FALSE(background.Done());
  EXPECT_TRUE(background.Err().ok());
  EXPECT_FALSE(background.Deadline());
  EXPECT_FALSE(background.Wait(milliseconds(1)));

  auto [ctx, cancel] = WithCancel(background);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Wait(milliseconds(1)));
  cancel();
}

TEST(ContextTest, DeadlineNeverLaterThanParent) {
  const Clock::time_point soon = Clock::now() + std::chrono::hours(1);
  auto [parent, cancel_parent] = WithDeadline(Background(), soon);
  EXPECT_EQ(parent.Deadline(), soon);

  auto [later, cancel_later] = WithDeadline(parent, soon + std::chrono::hours(1));
  EXPECT_EQ(later.Deadline(), soon);
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(plain.Deadline(), soon);
  const Clock::time_point sooner = soon - std::chrono::minutes(1);
  auto [earlier, cancel_earlier] = WithDeadline(parent, sooner);
  EXPECT_EQ(earlier.Deadline(), sooner);

  auto [forever, cancel_forever] = WithTimeout(Background(), Clock::duration::max());
  EXPECT_FALSE(forever.Done());
  cancel_forever();
}

TEST(ContextTest, ParentEndReachesDeepChildrenOnly) {
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<std::pair<Context, CancelFunc>> chain;
  Context parent = root;
  for (int i = 0; i < 200; ++i) {
    chain.push_back(i % 2 ? WithCancel(parent) : WithTimeout(parent, std::chrono::hours(1)));
    parent = chain.back().first;
  }
  auto [sibling, cancel_sibling] = WithCancel(Background());

  chain[100].second();  // ends the lower half of the chain only
  EXPECT_FALSE(chain[99].first.Done());
  EXPECT_TRUE(chain.back().first.Done());

  cancel_root();
  for (const auto& [ctx, cancel] : chain) {
    EXPECT_EQ(ctx.Err(), Canceled);
  }
  EXPECT_FALSE(sibling.Done());
  cancel_sibling();
}

TEST(ContextTest, WaitReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(2));
    cancel();
  });
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), Canceled);
  canceller.join();
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0;
  int reset_ran = 0;
  DoneRegistration kept = ctx.OnDone([&] { ++ran; });
  DoneRegistration dropped = ctx.OnDone([&] { ++reset_ran; });
  dropped.Reset();
  DoneRegistration moved = std::move(kept);
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(reset_ran, 0);

  // Already ended: runs at once, on this thread.
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  DoneRegistration late = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);

  DoneRegistration never = Background().OnDone([] { FAIL() << "Background ended"; });
}

TEST(ContextTest, ResetWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  DoneRegistration registration = ctx.OnDone([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  entered.get_future().wait();

  std::atomic<bool> reset_returned{false};
  std::thread resetter([&] {
    registration.Reset();
    reset_returned = true;
    EXPECT_TRUE(finished);
  });
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_FALSE(reset_returned);  // still inside the callback
  release.set_value();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(reset_returned);
}

TEST(ContextTest, CallbacksMayResetThemselvesAndEndOthers) {
  auto [first, cancel_first] = WithCancel(Background());
  auto [second, cancel_second] = WithCancel(Background());
  DoneRegistration on_first;
  on_first = first.OnDone([&, cancel_second = cancel_second] {
    on_first.Reset();
    cancel_second();
  });
  DoneRegistration also_on_first = first.OnDone([] {});
  // A live child of first, registered after on_first so it is still pending when second ends.
  auto child = std::make_unique<Context>(WithCancel(first).first);
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> weak = sentinel;
  DoneRegistration on_child = child->OnDone([s = std::move(sentinel)] {});
  int second_ran = 0;
  DoneRegistration on_second = second.OnDone([&] {
    ++second_ran;
    also_on_first.Reset();
    child.reset();  // the child's last handle: it unregisters from first, mid-callback
  });

  cancel_first();
  EXPECT_EQ(second.Err(), Canceled);
  EXPECT_EQ(second_ran, 1);
  EXPECT_TRUE(weak.expired());
}

TEST(ContextTest, LiveParentDoesNotKeepDroppedChildren) {
  auto [parent, cancel_parent] = WithCancel(Background());
  const std::function<std::pair<Context, CancelFunc>()> makers[] = {
      [&] { return WithCancel(parent); },
      [&] { return WithTimeout(parent, std::chrono::hours(1)); },
  };
  for (const auto& make : makers) {
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> weak = sentinel;
    DoneRegistration registration;  // outlives the child on purpose
    {
      auto [child, cancel_child] = make();
      registration = child.OnDone([s = std::move(sentinel)] {});
    }
    EXPECT_TRUE(weak.expired()) << "the child's state and callbacks outlived its handles";
  }
  cancel_parent();
}

TEST(ContextTest, ResetRacingCancelStopsTheCallback) {
  for (int round = 0; round < 10; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    auto [ctx, cancel] = WithCancel(root);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20;
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    std::vector<int> seen_at_reset(kThreads * kPerThread);
    std::atomic<int> waiters_done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kPerThread; ++j) {
          const int n = i * kPerThread + j;
          DoneRegistration registration = ctx.OnDone([&runs, n] { runs[n].fetch_add(1); });
          registration.Reset();
          seen_at_reset[n] = runs[n].load();
        }
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, ctx = ctx] {
        ctx.Wait();
        waiters_done.fetch_add(1);
      });
    }
    // Both the context and its parent end it, from different threads.
    threads.emplace_back([cancel = cancel] { cancel(); });
    threads.emplace_back([cancel_root = cancel_root] { cancel_root(); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ctx.Err(), Canceled);
    EXPECT_EQ(waiters_done, 2);
    for (std::size_t n = 0; n < runs.size(); ++n) {
      EXPECT_LE(runs[n], 1);
      EXPECT_EQ(runs[n], seen_at_reset[n]) << "callback ran after its Reset returned";
    }
  }
}

TEST(ContextTest, EveryKeptCallbackRunsExactlyOnce) {
  for (int round = 0; round < 10; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    std::vector<std::vector<DoneRegistration>> held(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kPerThread; ++j) {
          held[i].push_back(ctx.OnDone([&runs, n = i * kPerThread + j] { runs[n].fetch_add(1); }));
        }
      });
    }
    std::thread canceller([cancel = cancel] { cancel(); });
    for (std::thread& t : threads) t.join();
    canceller.join();
    for (std::atomic<int>& r : runs) EXPECT_EQ(r, 1);
  }
}

TEST(ContextTest, ValuesAreFoundByKeyAddressThroughTheChain) {
  static const int key_a = 0;
  static const int key_b = 0;  // equal value, another address: another key
  auto [cancelable, cancel] = WithCancel(Background());
  Context with_a = WithValue(cancelable, &key_a, std::string("outer"));
  Context with_b = WithValue(with_a, &key_b, 7);
  auto [below, cancel_below] = WithTimeout(with_b, std::chrono::hours(1));
  Context shadowing = WithValue(below, &key_a, std::string("inner"));

  EXPECT_EQ(Background().Value(&key_a), nullptr);
  EXPECT_EQ(cancelable.Value(&key_a), nullptr);
  ASSERT_NE(below.Value(&key_a), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*below.Value(&key_a)), "outer");
  ASSERT_NE(below.Value(&key_b), nullptr);
  EXPECT_EQ(std::any_cast<int>(*below.Value(&key_b)), 7);
  EXPECT_EQ(with_a.Value(&key_b), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*shadowing.Value(&key_a)), "inner");
  EXPECT_EQ(shadowing.Deadline(), below.Deadline());

  // A value child ends with its parent and has no cancel of its own.
  cancel();
  EXPECT_TRUE(shadowing.Done());
  EXPECT_EQ(shadowing.Err(), Canceled);
  cancel_below();
}

TEST(ContextTest, TypedValuesCheckTheirType) {
  static const char key = 0;
  Context ctx = WithValue(Background(), &key, 42);
  ASSERT_NE(ctx.Value<int>(&key), nullptr);
  EXPECT_EQ(*ctx.Value<int>(&key), 42);
  EXPECT_EQ(ctx.Value<std::string>(&key), nullptr);
  EXPECT_EQ(Background().Value<int>(&key), nullptr);
}

}  // namespace
}  // namespace cv::base
