#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace cv::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr Duration kMaxDuration = Duration::max();
constexpr Duration kMinDuration = Duration::min();

TEST(FormatDurationTest, TextOfEachMagnitude) {
  struct Case {
    const char* name;
    Duration input;
    std::string want;
  };
  const Case cases[] = {
      {"zero", Duration(0), "0s"},
      {"one nanosecond", nanoseconds(1), "1ns"},
      {"microseconds with fraction", nanoseconds(1100), "1.1µs"},
      {"milliseconds with fraction", microseconds(2200), "2.2ms"},
      {"whole milliseconds", milliseconds(250), "250ms"},
      {"just below a second", nanoseconds(999'999'999), "999.999999ms"},
      {"seconds with fraction", milliseconds(1500), "1.5s"},
      {"nanosecond past a second", nanoseconds(1'000'000'001), "1.000000001s"},
      {"minutes and seconds", seconds(90), "1m30s"},
      {"fractional seconds after minutes", minutes(4) + milliseconds(5001), "4m5.001s"},
      {"whole hour keeps zero fields", hours(1), "1h0m0s"},
      {"hours minutes seconds", hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {"nanosecond after minutes", minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {"negative micro", microseconds(-1), "-1µs"},
      {"negative seconds", milliseconds(-1500), "-1.5s"},
      {"maximum", kMaxDuration, "2562047h47m16.854775807s"},
      {"minimum", kMinDuration, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.input), c.want);
  }
}

TEST(ParseDurationTest, AcceptsUnitsSignsAndFractions) {
  struct Case {
    const char* input;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", seconds(100) + milliseconds(1)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1h30m", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"-2us", microseconds(-2)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMaxDuration},
      {"9223372036854775.807us", kMaxDuration},
      {"2562047h47m16.854775807s", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"-2562047h47m16.854775808s", kMinDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Duration> got = ParseDuration(c.input);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, RejectsMalformedText) {
  struct Case {
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"\xff"
       "1s",
       R"(time: invalid duration "\xff1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Duration> got = ParseDuration(c.input);
    ASSERT_FALSE(got.ok()) << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DurationTextTest, FormatThenParseIsIdentity) {
  const Duration values[] = {nanoseconds(1),     nanoseconds(-999),
                             milliseconds(1500), hours(49) + nanoseconds(7),
                             kMaxDuration,       kMinDuration};
  for (Duration d : values) {
    SCOPED_TRACE(d.count());
    Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
  // A zero instant shown in another offset is still the zero time.
  EXPECT_TRUE(zero.InOffset(3600).IsZero());
  Result<Time> parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(zero.ToTimePoint(), std::chrono::system_clock::time_point::min());
}

TEST(TimeTest, FormatsRFC3339) {
  struct Case {
    const char* name;
    Time input;
    std::string want_nano;
    std::string want_seconds;
  };
  const Case cases[] = {
      {"epoch", Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"fraction trimmed", Time::FromUnix(1136214245, 500'000'000), "2006-01-02T15:04:05.5Z",
       "2006-01-02T15:04:05Z"},
      {"all nine digits", Time::FromUnix(1136214245, 999'999'999), "2006-01-02T15:04:05.999999999Z",
       "2006-01-02T15:04:05Z"},
      {"inner zeros kept", Time::FromUnix(1136214245, 1000), "2006-01-02T15:04:05.000001Z",
       "2006-01-02T15:04:05Z"},
      {"positive offset", Time::FromUnix(1136214245, 0).InOffset(3600), "2006-01-02T16:04:05+01:00",
       "2006-01-02T16:04:05+01:00"},
      {"negative half-hour offset crosses the date", Time::FromUnix(0, 0).InOffset(-19800),
       "1969-12-31T18:30:00-05:30", "1969-12-31T18:30:00-05:30"},
      {"before the epoch", Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59Z"},
      {"leap day", Time::FromCivil({2024, 2, 29, 12, 0, 0, 0}), "2024-02-29T12:00:00Z",
       "2024-02-29T12:00:00Z"},
      {"negative year", Time::FromCivil({-1, 1, 1, 0, 0, 0, 0}), "-0001-01-01T00:00:00Z",
       "-0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339Nano(c.input), c.want_nano);
    EXPECT_EQ(FormatRFC3339(c.input), c.want_seconds);
  }
}

TEST(ParseRFC3339Test, RoundTripsWithOffsetsAndFractions) {
  struct Case {
    const char* input;
    std::int64_t want_unix_nano;
    int want_offset;
    std::string want_text;  // FormatRFC3339Nano of the result
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245'000000000, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.999999999+07:00", 1136189045'999999999, 25200,
       "2006-01-02T15:04:05.999999999+07:00"},
      {"2006-01-02T15:04:05.100-07:00", 1136239445'100000000, -25200,
       "2006-01-02T15:04:05.1-07:00"},
      {"2006-01-02T15:04:05.123456789123Z", 1136214245'123456789, 0,
       "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.000Z", 1136214245'000000000, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+00:00", 1136214245'000000000, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-00:00", 1136214245'000000000, 0, "2006-01-02T15:04:05Z"},
      {"2024-02-29T23:59:59+23:59", 1709164859'000000000, 86340, "2024-02-29T23:59:59+23:59"},
      {"2000-02-29T00:00:00Z", 951782400'000000000, 0, "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", -500000000, 0, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Time> got = ParseRFC3339(c.input);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->UnixNano(), c.want_unix_nano);
    EXPECT_EQ(got->OffsetSeconds(), c.want_offset);
    EXPECT_EQ(FormatRFC3339Nano(*got), c.want_text);
  }
}

TEST(ParseRFC3339Test, KeepsYearsOutsideNanosecondRange) {
  for (const char* text :
       {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "1600-03-01T12:30:00.25-11:45"}) {
    SCOPED_TRACE(text);
    Result<Time> got = ParseRFC3339(text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*got), text);
  }
}

TEST(ParseRFC3339Test, RejectsMalformedTimes) {
  struct Case {
    const char* input;
    std::string want;
  };
  const std::string kLayout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const Case cases[] = {
      {"", R"(parsing time "")" + kLayout + R"("" as "2006")"},
      {"06-01-02T15:04:05Z",
       R"(parsing time "06-01-02T15:04:05Z")" + kLayout + R"("06-01-02T15:04:05Z" as "2006")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z")" + kLayout + R"("1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z")" + kLayout + R"(" 15:04:05Z" as "T")"},
      {"2006-01-02t15:04:05Z",
       R"(parsing time "2006-01-02t15:04:05Z")" + kLayout + R"("t15:04:05Z" as "T")"},
      {"2006-01-02T1:04:05Z",
       R"(parsing time "2006-01-02T1:04:05Z")" + kLayout + R"("1:04:05Z" as "15")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05")" + kLayout + R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z")" + kLayout + R"("z" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z")" + kLayout + R"(".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05,5Z",
       R"(parsing time "2006-01-02T15:04:05,5Z")" + kLayout + R"(",5Z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700")" + kLayout + R"("+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05+07",
       R"(parsing time "2006-01-02T15:04:05+07")" + kLayout + R"("+07" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+07:00 ",
       R"(parsing time "2006-01-02T15:04:05+07:00 ": extra text: " ")"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-01-32T15:04:05Z", R"(parsing time "2006-01-32T15:04:05Z": day out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"1900-02-29T15:04:05Z", R"(parsing time "1900-02-29T15:04:05Z": day out of range)"},
      {"2006-04-31T15:04:05Z", R"(parsing time "2006-04-31T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T23:60:00Z", R"(parsing time "2006-01-02T23:60:00Z": minute out of range)"},
      {"2006-01-02T23:59:60Z", R"(parsing time "2006-01-02T23:59:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00",
       R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset out of range)"},
      {"2006-01-02T15:04:05-07:60",
       R"(parsing time "2006-01-02T15:04:05-07:60": time zone offset out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Time> got = ParseRFC3339(c.input);
    ASSERT_FALSE(got.ok()) << FormatRFC3339Nano(*got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(TimeTest, UnixForms) {
  Time t = Time::FromUnix(1136214245, 123'456'789);
  EXPECT_EQ(t.Unix(), 1136214245);
  EXPECT_EQ(t.UnixMilli(), 1136214245123);
  EXPECT_EQ(t.UnixNano(), 1136214245'123456789);
  EXPECT_EQ(Time::FromUnixNano(t.UnixNano()), t);
  EXPECT_EQ(Time::FromUnixMilli(t.UnixMilli()), Time::FromUnix(1136214245, 123'000'000));

  // Negative values floor: -1ns is the last nanosecond of 1969.
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).UnixNano(), -1);
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixMilli(), -1);
  // Nanoseconds outside [0, 1e9) carry into the seconds.
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnix(9, 999'999'999));
  EXPECT_EQ(Time::FromUnix(10, 2'500'000'000), Time::FromUnix(12, 500'000'000));
}

TEST(TimeTest, TimePointRoundTrip) {
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromTimePoint(now).ToTimePoint(), now);
  auto before_epoch = std::chrono::system_clock::time_point(nanoseconds(-1'500'000'001));
  Time t = Time::FromTimePoint(before_epoch);
  EXPECT_EQ(t.UnixNano(), -1'500'000'001);
  EXPECT_EQ(t.ToTimePoint(), before_epoch);
  EXPECT_EQ(ParseRFC3339("9999-01-01T00:00:00Z")->ToTimePoint(),
            std::chrono::system_clock::time_point::max());
}

TEST(TimeTest, ComparisonIgnoresOffset) {
  Time t = Time::FromUnix(100, 5);
  EXPECT_EQ(t, t.InOffset(7200));
  EXPECT_LT(t, Time::FromUnix(100, 6));
  EXPECT_GT(t, Time::FromUnix(99, 999'999'999));
  EXPECT_LT(Time(), Time::FromUnix(0, 0));
}

TEST(TimeTest, SubAndAdd) {
  Time a = Time::FromUnix(1, 5);
  Time b = Time::FromUnix(0, 10);
  EXPECT_EQ(a.Sub(b), nanoseconds(999'999'995));
  EXPECT_EQ(b.Sub(a), nanoseconds(-999'999'995));
  EXPECT_EQ(b.Add(nanoseconds(999'999'995)), a);
  EXPECT_EQ(a.Add(nanoseconds(-999'999'995)), b);
  EXPECT_EQ(a.Add(nanoseconds(-6)), Time::FromUnix(0, 999'999'999));
  EXPECT_EQ(a.InOffset(3600).Add(hours(1)).OffsetSeconds(), 3600);

  // Differences beyond ~292 years saturate instead of wrapping.
  Time now = Time::Now();
  EXPECT_EQ(Time().Sub(now), kMinDuration);
  EXPECT_EQ(now.Sub(Time()), kMaxDuration);
  Time far = Time::FromUnix(0, 0).Add(kMaxDuration);
  EXPECT_EQ(far.Sub(Time::FromUnix(0, 0)), kMaxDuration);
  EXPECT_EQ(Time::FromUnix(0, 0).Add(kMinDuration).UnixNano(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(TimeTest, CivilFieldsFollowTheOffset) {
  Time t = Time::FromUnix(1136214245, 42).InOffset(-3600 * 16);
  CivilTime c = t.Civil();
  EXPECT_EQ(c.year, 2006);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 4);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanosecond, 42);
  EXPECT_EQ(Time::FromCivil(c, t.OffsetSeconds()), t);
}

TEST(TimeTest, FromCivilNormalisesFields) {
  struct Case {
    const char* name;
    CivilTime input;
    std::string want;
  };
  const Case cases[] = {
      {"month 13", {2023, 13, 1, 0, 0, 0, 0}, "2024-01-01T00:00:00Z"},
      {"month 0", {2023, 0, 1, 0, 0, 0, 0}, "2022-12-01T00:00:00Z"},
      {"day 0", {2024, 3, 0, 0, 0, 0, 0}, "2024-02-29T00:00:00Z"},
      {"hour 24", {2023, 12, 31, 24, 0, 0, 0}, "2024-01-01T00:00:00Z"},
      {"negative seconds", {2024, 1, 1, 0, 0, -1, 0}, "2023-12-31T23:59:59Z"},
      {"nanoseconds carry", {2024, 1, 1, 0, 0, 0, 1'500'000'000}, "2024-01-01T00:00:01.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339Nano(Time::FromCivil(c.input)), c.want);
  }
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeTest, LocalUsesTheSystemZone) {
  ScopedTimeZone zone("CVT-3:30");  // POSIX form: 3h30m east of UTC, no daylight saving
  Time t = Time::FromUnix(1136214245, 0);
  EXPECT_EQ(t.Local().OffsetSeconds(), 12600);
  EXPECT_EQ(FormatRFC3339(t.Local()), "2006-01-02T18:34:05+03:30");
  EXPECT_EQ(Time::Now().OffsetSeconds(), 12600);
  EXPECT_EQ(t.Local().UTC().OffsetSeconds(), 0);
  EXPECT_EQ(ToUTC(t.Local()), t);
}

}  // namespace
}  // namespace cv::base
