#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/ready_signal.h"

namespace cv::base {
namespace {

using std::chrono::milliseconds;

TEST(ChanTest, QueuesInOrderUpToCapacity) {
  Chan<int> chan(2);
  EXPECT_EQ(chan.Capacity(), 2u);
  EXPECT_FALSE(chan.TryRecv());
  EXPECT_TRUE(chan.TrySend(1));
  EXPECT_TRUE(chan.Send(2));
  EXPECT_FALSE(chan.TrySend(3));
  EXPECT_EQ(chan.Size(), 2u);
  EXPECT_EQ(chan.TryRecv(), 1);
  EXPECT_EQ(chan.Recv(), 2);
  EXPECT_EQ(chan.Size(), 0u);
  EXPECT_THROW(Chan<int>(0), std::invalid_argument);
}

TEST(ChanTest, CloseKeepsQueuedItemsReceivable) {
  auto chan = MakeChan<std::unique_ptr<int>>(3);  // move-only items
  ASSERT_TRUE(chan->Send(std::make_unique<int>(1)));
  ASSERT_EQ(chan->Send(Context(), std::make_unique<int>(2)), Error());
  chan->Close();
  chan->Close();  // idempotent
  EXPECT_TRUE(chan->Closed());
  EXPECT_FALSE(chan->Send(std::make_unique<int>(3)));
  EXPECT_FALSE(chan->TrySend(std::make_unique<int>(3)));
  EXPECT_EQ(chan->Send(Context(), std::make_unique<int>(3)), ErrChanClosed);

  std::optional<std::unique_ptr<int>> first = chan->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 1);
  Result<std::unique_ptr<int>> second = chan->Recv(Context());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(**second, 2);
  EXPECT_FALSE(chan->Recv());
  EXPECT_FALSE(chan->TryRecv());
  EXPECT_EQ(chan->Recv(Context()).error(), ErrChanClosed);
  EXPECT_EQ(ErrChanClosed.Message(), "channel closed");
}

// One blocking operation on a channel, run until it gives up; its error ("" when it succeeded
// or reported success as true).
struct Blocked {
  const char* name;
  bool fill_first;  // senders block on a full channel, receivers on an empty one
  std::function<Error(Chan<int>&, const Context&)> run;
};

const Blocked kBlocked[] = {
    {"Recv", false,
     [](Chan<int>& c, const Context&) { return c.Recv() ? Error::New("got item") : Error(); }},
    {"Recv(ctx)", false, [](Chan<int>& c, const Context& ctx) { return c.Recv(ctx).error(); }},
    {"Send", true,
     [](Chan<int>& c, const Context&) { return c.Send(9) ? Error::New("sent") : Error(); }},
    {"Send(ctx)", true, [](Chan<int>& c, const Context& ctx) { return c.Send(ctx, 9); }},
};

TEST(ChanTest, CloseWakesEveryBlockedCaller) {
  for (const Blocked& b : kBlocked) {
    SCOPED_TRACE(b.name);
    Chan<int> chan(1);
    if (b.fill_first) {
      ASSERT_TRUE(chan.TrySend(1));
    }
    auto [ctx, cancel] = WithCancel(Background());
    std::vector<Error> results(4);
    std::vector<std::thread> threads;
    for (Error& result : results) {
      threads.emplace_back([&, ctx = ctx] { result = b.run(chan, ctx); });
    }
    std::this_thread::sleep_for(milliseconds(2));  // let them block; correctness holds anyway
    chan.Close();
    for (std::thread& t : threads) t.join();
    for (const Error& result : results) {
      // The plain forms report the close as false/nullopt, mapped to success above.
      if (std::string(b.name).ends_with("(ctx)")) {
        EXPECT_EQ(result, ErrChanClosed) << result.Message();
      } else {
        EXPECT_TRUE(result.ok()) << result.Message();
      }
    }
    cancel();
  }
}

TEST(ChanTest, ContextEndReleasesBlockedCaller) {
  struct Case {
    const char* name;
    bool by_deadline;
    Error want;
  };
  const Case ends[] = {{"cancel", false, Canceled}, {"deadline", true, DeadlineExceeded}};
  for (const Blocked& b : kBlocked) {
    if (!std::string(b.name).ends_with("(ctx)")) continue;
    for (const Case& c : ends) {
      SCOPED_TRACE(std::string(b.name) + " " + c.name);
      Chan<int> chan(1);
      if (b.fill_first) {
        ASSERT_TRUE(chan.TrySend(1));
      }
      auto [ctx, cancel] =
          c.by_deadline ? WithTimeout(Background(), milliseconds(3)) : WithCancel(Background());
      std::thread canceller;
      if (!c.by_deadline) {
        canceller = std::thread([cancel = cancel] {
          std::this_thread::sleep_for(milliseconds(2));
          cancel();
        });
      }
      EXPECT_EQ(b.run(chan, ctx), c.want);
      if (canceller.joinable()) canceller.join();
      // The channel is untouched: the sender's item was not queued, nothing was taken.
      EXPECT_EQ(chan.Size(), b.fill_first ? 1u : 0u);
      EXPECT_FALSE(chan.Closed());
      // An already ended context gives up at once.
      EXPECT_EQ(b.run(chan, ctx), c.want);
    }
  }
}

TEST(ChanTest, ReadyItemWinsOverEndedContext) {
  Chan<int> chan(1);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  ASSERT_TRUE(chan.TrySend(5));
  Result<int> got = chan.Recv(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 5);
}

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 1000;
  Chan<int> chan(3);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, ctx = ctx] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int v = p * kPerProducer + i;
        if (i % 2) {
          ASSERT_TRUE(chan.Send(v));
        } else {
          ASSERT_EQ(chan.Send(ctx, v), Error());
        }
      }
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c, ctx = ctx] {
      for (;;) {
        if (c % 2) {
          std::optional<int> v = chan.Recv();
          if (!v) return;
          seen[*v].fetch_add(1);
        } else {
          Result<int> v = chan.Recv(ctx);
          if (!v.ok()) {
            EXPECT_EQ(v.error(), ErrChanClosed);
            return;
          }
          seen[*v].fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : producers) t.join();
  chan.Close();
  for (std::thread& t : consumers) t.join();
  for (std::size_t v = 0; v < seen.size(); ++v) {
    ASSERT_EQ(seen[v], 1) << "item " << v;
  }
  cancel();
}

// A waiter serving two queues sleeps only while both are empty; a put into either, or a close,
// wakes it, also when it comes between its look and its wait.
TEST(ChanTest, WatchersAreNotifiedOfEveryPutAndTheClose) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<int>(1);
  auto signal = std::make_shared<ReadySignal>();
  a->Watch(signal);
  a->Watch(signal);  // one watch
  b->Watch(signal);

  ASSERT_TRUE(b->TrySend(7));  // before the wait: the wait returns at once
  signal->Wait();
  EXPECT_EQ(b->TryRecv(), 7);

  std::jthread sender([&] { a->Send(1); });
  signal->Wait();
  sender.join();
  EXPECT_EQ(a->TryRecv(), 1);

  std::jthread closer([&] { b->Close(); });
  signal->Wait();
  closer.join();
  EXPECT_TRUE(b->Closed());

  a->Unwatch(signal);
  ASSERT_TRUE(a->TrySend(2));
  ASSERT_TRUE(a->TryRecv());
  auto later = MakeChan<int>(1);
  later->Watch(signal);
  std::jthread last([&] { later->Send(3); });
  signal->Wait();  // woken by the watched queue only; an unwatched put left nothing behind
  last.join();
  EXPECT_EQ(later->TryRecv(), 3);
}

// A sender that must not block learns of room from every take, whichever call takes, and of the
// close; puts and a take from an empty queue tell it nothing.
TEST(ChanTest, RoomWatchersAreNotifiedOfEveryTakeAndTheClose) {
  auto chan = MakeChan<int>(2);
  int notified = 0;
  auto watcher = std::make_shared<FunctionWatcher>([&] { ++notified; });
  chan->WatchRoom(watcher);
  chan->WatchRoom(watcher);  // one watch
  ASSERT_TRUE(chan->TrySend(1));
  ASSERT_TRUE(chan->Send(2));
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(chan->TryRecv(), 1);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(chan->Recv(), 2);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(chan->TryRecv(), std::nullopt);
  EXPECT_EQ(notified, 2);
  ASSERT_TRUE(chan->TrySend(3));
  EXPECT_EQ(*chan->Recv(Background()), 3);
  EXPECT_EQ(notified, 3);
  chan->Close();
  EXPECT_EQ(notified, 4);

  auto other = MakeChan<int>(1);
  other->WatchRoom(watcher);
  other->UnwatchRoom(watcher);
  ASSERT_TRUE(other->TrySend(4));
  ASSERT_TRUE(other->TryRecv());
  other->Close();
  EXPECT_EQ(notified, 4);
}

}  // namespace
}  // namespace cv::base
