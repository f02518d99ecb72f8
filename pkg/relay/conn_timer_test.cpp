#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>

#include "pkg/relay/websocket.h"

namespace cv::relay {
namespace {

using std::chrono::milliseconds;

// A timer on a strand of a private I/O context; run() returns once no wait is left, so the
// expiries counted after it are all the timer will ever give.
struct TimerFixture {
  boost::asio::io_context io;
  int expiries = 0;
  std::unique_ptr<ConnTimer> timer =
      NewStdConnTimer(boost::asio::make_strand(io), [this] { ++expiries; });
};

TEST(StdConnTimerTest, StoppedOrReplacedDeadlinesNeverExpire) {
  struct Case {
    const char* name;
    void (*steps)(ConnTimer&);
    int expiries;
  };
  const Case cases[] = {
      {"started", [](ConnTimer& t) { t.Start(milliseconds(1)); }, 1},
      {"stopped",
       [](ConnTimer& t) {
         t.Start(milliseconds(1));
         EXPECT_TRUE(t.Stop());
       },
       0},
      {"restarted later",
       [](ConnTimer& t) {
         t.Start(milliseconds(1));
         t.Start(milliseconds(5));
       },
       1},
      {"restarted sooner",
       [](ConnTimer& t) {
         t.Start(std::chrono::hours(1));  // run() would wait the hour without the re-arm
         t.Start(milliseconds(1));
       },
       1},
      {"per message",
       [](ConnTimer& t) {
         for (int i = 0; i < 1000; ++i) {
           t.Start(milliseconds(2));
           t.Stop();
         }
       },
       0},
      {"stopped then started",
       [](ConnTimer& t) {
         t.Start(milliseconds(1));
         t.Stop();
         t.Start(milliseconds(3));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerFixture f;
    c.steps(*f.timer);
    f.io.run();
    EXPECT_EQ(f.expiries, c.expiries);
    EXPECT_FALSE(f.timer->Stop()) << "an expired or stopped deadline is no longer pending";
  }
}

TEST(StdConnTimerTest, ExpiryMayStartTheNextDeadline) {
  boost::asio::io_context io;
  int expiries = 0;
  std::unique_ptr<ConnTimer> timer;
  timer = NewStdConnTimer(boost::asio::make_strand(io), [&] {
    if (++expiries < 3) timer->Start(milliseconds(1));
  });
  timer->Start(milliseconds(1));
  io.run();
  EXPECT_EQ(expiries, 3);
}

TEST(StdConnTimerTest, DestroyedTimerLeavesNoWait) {
  boost::asio::io_context io;
  int expiries = 0;
  auto timer = NewStdConnTimer(boost::asio::make_strand(io), [&] { ++expiries; });
  timer->Start(std::chrono::hours(1));
  timer.reset();
  io.run();  // returns at once: the hour-long wait was cancelled
  EXPECT_EQ(expiries, 0);
}

}  // namespace
}  // namespace cv::relay
