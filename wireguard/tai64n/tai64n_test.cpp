#include "wireguard/tai64n/tai64n.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace cv::wireguard::tai64n {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2009-11-10T23:00:00Z plus the given offset.
system_clock::time_point At(nanoseconds offset) {
  return system_clock::time_point(seconds(1257894000)) +
         std::chrono::duration_cast<system_clock::duration>(offset);
}

TEST(Tai64nTest, EncodesLabelAndWhitenedNanoseconds) {
  const Timestamp stamp = FromTime(At(nanoseconds(0x12345678)));
  // 2^62 + 10 + 1257894000 = 0x400000004AF9F07A; 0x12345678 with the low 24 bits cleared.
  const Timestamp want = {0x40, 0x00, 0x00, 0x00, 0x4a, 0xf9, 0xf0, 0x7a, 0x12, 0x00, 0x00, 0x00};
  EXPECT_EQ(stamp, want);
}

TEST(Tai64nTest, Ordering) {
  constexpr std::int64_t kSlot = 1 << 24;
  struct Case {
    const char* name;
    nanoseconds first;
    nanoseconds second;
    bool first_after_second;
    bool second_after_first;
  };
  const Case cases[] = {
      {"same slot of one second", nanoseconds(kSlot + 1), nanoseconds(2 * kSlot - 1), false, false},
      {"identical instant", nanoseconds(5), nanoseconds(5), false, false},
      {"next slot", nanoseconds(kSlot - 1), nanoseconds(kSlot), false, true},
      {"later second, smaller nanoseconds", seconds(1) + nanoseconds(0), nanoseconds(999'999'999),
       true, false},
      {"much later second", seconds(3600), nanoseconds(999'000'000), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Timestamp a = FromTime(At(c.first));
    const Timestamp b = FromTime(At(c.second));
    EXPECT_EQ(a.After(b), c.first_after_second);
    EXPECT_EQ(b.After(a), c.second_after_first);
  }
}

TEST(Tai64nTest, NowIsAfterAnEarlierSecond) {
  const Timestamp earlier = FromTime(system_clock::now() - seconds(2));
  EXPECT_TRUE(Now().After(earlier));
}

TEST(Tai64nTest, StringShowsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FromTime(At(nanoseconds(1 << 24))).String(), "2009-11-10 23:00:00.016777216 +0000 UTC");
  EXPECT_EQ(FromTime(At(nanoseconds(5))).String(), "2009-11-10 23:00:00 +0000 UTC");
  setenv("TZ", "EST5EDT", 1);
  tzset();
  EXPECT_EQ(FromTime(At(nanoseconds(0))).String(), "2009-11-10 18:00:00 -0500 EST");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace cv::wireguard::tai64n
