#include "pkg/runtime/component/osinfo/link_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace cv::component::osinfo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One pinger event at a time after the start: a request ('s') or a reply ('r', rtt 40 ms).
struct Event {
  char kind;
  base::Duration at;
  bool want_up;
};

TEST(LinkStatusTest, UpWithAReplyDownAtTheFirstRequestMoreThanSixSecondsLater) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    double want_latency;
  };
  const Case cases[] = {
      {"no reply ever",
       {{'s', seconds(0), false}, {'s', seconds(2), false}, {'s', seconds(4), false}},
       0},
      {"a reply turns it up at once",
       {{'s', seconds(0), false}, {'r', milliseconds(40), true}},
       0.02},
      {"replies stop: down only after more than 6 s",
       {{'s', seconds(0), false},
        {'r', milliseconds(40), true},
        {'s', seconds(2), true},
        {'s', seconds(4), true},
        {'s', milliseconds(6040), true},  // exactly 6 s after the reply: still up
        {'s', milliseconds(8000), false},
        {'s', seconds(10), false},
        {'r', milliseconds(10040), true}},
       0.02},
  };
  const base::Time start = base::Time::FromUnix(1700000000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStatus status(logging::NoLogger(), "ctrl.example");
    std::uint16_t seq = 0;
    for (const Event& e : c.events) {
      SCOPED_TRACE(e.at.count());
      if (e.kind == 's') {
        status.OnSent({.seq = seq++}, start.Add(e.at));
      } else {
        status.OnReceived({.seq = static_cast<std::uint16_t>(seq - 1), .rtt = milliseconds(40)},
                          start.Add(e.at));
      }
      EXPECT_EQ(status.Status(), e.want_up);
    }
    EXPECT_DOUBLE_EQ(status.Latency(), c.want_latency);
  }
}

TEST(LinkStatusTest, CountsAndToggleTimes) {
  const base::Time start = base::Time::FromUnix(1700000000, 0);
  LinkStatus status(logging::NoLogger(), "ctrl.example");
  status.SetLinkType("direct");
  status.OnSent({.seq = 0}, start);
  status.OnReceived({.seq = 0, .rtt = milliseconds(10)}, start.Add(milliseconds(10)));
  status.OnSent({.seq = 1}, start.Add(seconds(2)));
  status.OnSent({.seq = 2}, start.Add(seconds(8)));
  const LinkCheckerStatus s = status.Snapshot();
  EXPECT_EQ(s.checks_sent, 3u);
  EXPECT_EQ(s.checks_received, 1u);
  EXPECT_EQ(s.last_check_sent_time, start.Add(seconds(8)));
  EXPECT_EQ(s.last_check_received_time, start.Add(milliseconds(10)));
  EXPECT_EQ(s.status_toggle_time, start.Add(seconds(8)));
  EXPECT_EQ(s.link_type, "direct");
  EXPECT_FALSE(s.status);
}

}  // namespace
}  // namespace cv::component::osinfo
