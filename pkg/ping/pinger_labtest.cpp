// The pinger in a network namespace of the test's own thread, with only its loopback up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ping/ping_testing.h"
#include "pkg/ping/pinger.h"
#include "tests/testsupport/threads.h"

namespace cv::ping {
namespace {

struct Seen {
  std::vector<std::uint16_t> sent;
  std::vector<std::uint16_t> received;
  base::Error error;
  int threads_at_run = 0;   // the process's threads as the pinging thread calls Run
  int threads_pinging = 0;  // and at the first reply
};

// Pings host from a thread in its own namespace until `replies` replies came in.
Seen PingInOwnNetwork(const std::string& host, std::size_t replies) {
  Seen seen;
  std::thread([&] {
    if (!testing::EnterOwnNetwork()) {
      seen.error = base::Error::New("cannot enter a network namespace");
      return;
    }
    Pinger* self = nullptr;
    Pinger pinger(host, {.payload_size = 24,
                         .interval = std::chrono::milliseconds(20),
                         .on_sent = [&](const Packet& p) { seen.sent.push_back(p.seq); },
                         .on_received =
                             [&](const Packet& p) {
                               if (seen.received.empty()) {
                                 seen.threads_pinging = testsupport::ThreadCount();
                               }
                               seen.received.push_back(p.seq);
                               EXPECT_GT(p.rtt.count(), 0);
                               if (seen.received.size() == replies) self->Stop();
                             }});
    self = &pinger;
    seen.threads_at_run = testsupport::ThreadCount();
    seen.error = pinger.Run();
  }).join();
  return seen;
}

TEST(PingerLabTest, EveryRequestIsAnsweredOnceOverLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const Seen seen = PingInOwnNetwork(host, 3);
    ASSERT_FALSE(seen.error) << seen.error.Message();
    EXPECT_EQ(seen.received, (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_GE(seen.sent.size(), 3u);
    EXPECT_EQ(seen.sent.front(), 0);
    // Everything runs on the thread that called Run: no lookup thread stays behind. (At most:
    // the thread of the previous case may still be listed at the start.)
    EXPECT_LE(seen.threads_pinging, seen.threads_at_run);
  }
}

TEST(PingerLabTest, UnresolvableHostAndStopBeforeRun) {
  const Seen seen = PingInOwnNetwork("host.invalid", 1);
  EXPECT_TRUE(seen.error.Is(ErrResolve)) << seen.error.Message();
  Pinger pinger("127.0.0.1", {});
  pinger.Stop();
  EXPECT_FALSE(pinger.Run());
}

}  // namespace
}  // namespace cv::ping
