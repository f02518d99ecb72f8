#include "base/wait_ready.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "base/unique_fd.h"

namespace cv::base {
namespace {

// Generous bound for a wait that should end almost at once; only reached on failure.
constexpr auto kWaitPatience = std::chrono::seconds(5);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  void Put() { ASSERT_EQ(::write(write.get(), "x", 1), 1); }
};

Context Cancelled() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx;
}

TEST(WaitReadyTest, BeforeTheWait) {
  struct Case {
    const char* name;
    std::function<Context()> ctx;
    // Prepares the pipe and gives the descriptor and events to wait for.
    std::function<std::pair<int, short>(Pipe&)> fd;
    Error want;  // success, or the error to be Is()
    bool fails = false;
  };
  const auto readable = [](Pipe& p) {
    p.Put();
    return std::pair<int, short>{p.read.get(), POLLIN};
  };
  const Case cases[] = {
      {"data to read", Background, readable, {}},
      {"room to write",
       Background,
       [](Pipe& p) {
         return std::pair<int, short>{p.write.get(), POLLOUT};
       },
       {}},
      {"writer gone: the read reports the end",
       Background,
       [](Pipe& p) {
         p.write.Reset();
         return std::pair<int, short>{p.read.get(), POLLIN};
       },
       {}},
      {"cancelled wins over a ready descriptor", Cancelled, readable, Canceled},
      {"deadline passed wins over a ready descriptor",
       [] { return WithDeadline(Background(), Clock::now()).first; }, readable, DeadlineExceeded},
      {"descriptor not open",
       Background,
       // Far above the descriptors in use, so that the wait's own eventfd never takes it.
       [](Pipe&) {
         return std::pair<int, short>{1 << 20, POLLIN};
       },
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    const auto [fd, events] = c.fd(pipe);
    const Error got = WaitReady(c.ctx(), fd, events);
    if (c.fails) {
      EXPECT_TRUE(got) << "want a failure";
      EXPECT_FALSE(got.Is(Canceled) || got.Is(DeadlineExceeded)) << got.Message();
    } else if (c.want) {
      EXPECT_TRUE(got.Is(c.want)) << got.Message();
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
  }
}

TEST(WaitReadyTest, EndsWhileWaiting) {
  struct Case {
    const char* name;
    // The context to wait on and what ends the wait once it has started (or just before).
    std::function<std::pair<Context, std::function<void(Pipe&)>>()> make;
    Error want;
  };
  const Case cases[] = {
      {"data arrives",
       [] {
         return std::pair<Context, std::function<void(Pipe&)>>{Background(),
                                                               [](Pipe& p) { p.Put(); }};
       },
       {}},
      {"cancelled",
       [] {
         auto [ctx, cancel] = WithCancel(Background());
         return std::pair<Context, std::function<void(Pipe&)>>{
             ctx, [cancel = cancel](Pipe&) { cancel(); }};
       },
       Canceled},
      {"parent cancelled",
       [] {
         auto [parent, cancel] = WithCancel(Background());
         return std::pair<Context, std::function<void(Pipe&)>>{
             WithCancel(parent).first, [cancel = cancel](Pipe&) { cancel(); }};
       },
       Canceled},
      {"deadline expires",
       [] {
         ExpirableContext ctx = WithExpiry(Background());
         return std::pair<Context, std::function<void(Pipe&)>>{
             ctx.context, [expire = ctx.expire](Pipe&) { expire(); }};
       },
       DeadlineExceeded},
      {"timeout passes",
       [] {
         return std::pair<Context, std::function<void(Pipe&)>>{
             WithTimeout(Background(), std::chrono::milliseconds(5)).first, [](Pipe&) {}};
       },
       DeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    auto [ctx, end] = c.make();
    std::future<Error> waited = std::async(
        std::launch::async, [&, ctx = ctx] { return WaitReadable(ctx, pipe.read.get()); });
    end(pipe);
    if (waited.wait_for(kWaitPatience) != std::future_status::ready) {
      pipe.Put();  // releases the wait so that the test can end
      ADD_FAILURE() << "the wait did not end";
    }
    const Error got = waited.get();
    if (c.want) {
      EXPECT_TRUE(got.Is(c.want)) << got.Message();
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
  }
}

}  // namespace
}  // namespace cv::base
