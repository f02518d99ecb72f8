// Wall-clock instants and durations with the text forms the agent's JSON and logs use: RFC 3339
// with nanoseconds for instants, "1m30s"-style text for durations. Time is a value type (cheap to
// copy, safe to share between threads).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::base {

using Duration = std::chrono::nanoseconds;

// Calendar fields of a Time in its own UTC offset. month is 1..12, day 1..31.
struct CivilTime {
  std::int64_t year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

// An instant with nanosecond precision plus the UTC offset it is shown in. The offset affects only
// text forms and Civil(); comparisons look at the instant alone. The default value is the zero
// time, 0001-01-01T00:00:00Z, which stands for "not set" in the agent's records.
class Time {
 public:
  Time() = default;

  // The current instant, shown in the system's local offset.
  static Time Now();
  // sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z, in UTC. nsec may be outside
  // [0, 1e9); it is carried into the seconds.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec);
  static Time FromUnixMilli(std::int64_t msec);
  static Time FromUnixNano(std::int64_t nsec);
  static Time FromTimePoint(std::chrono::system_clock::time_point point);
  // The instant of the given calendar fields, read in the given offset (seconds east of UTC).
  // Out-of-range fields are normalised (month 13 is January of the next year).
  static Time FromCivil(const CivilTime& civil, int offset_seconds = 0);

  bool IsZero() const;

  // The same instant shown in UTC, in the system's local offset for that instant, or in a fixed
  // offset (seconds east of UTC).
  Time UTC() const;
  Time Local() const;
  Time InOffset(int offset_seconds) const;
  int OffsetSeconds() const { return offset_seconds_; }

  CivilTime Civil() const;

  // Seconds, milliseconds, nanoseconds since the Unix epoch. UnixNano wraps around in 64 bits
  // outside the years 1678..2262; check IsZero() first where the zero time can occur.
  std::int64_t Unix() const { return unix_seconds_; }
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;
  // Saturates outside system_clock's range (the zero time becomes its minimum).
  std::chrono::system_clock::time_point ToTimePoint() const;

  // t - u, saturated to Duration's range.
  Duration Sub(const Time& u) const;
  Time Add(Duration d) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds_ == b.unix_seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds_ <=> b.unix_seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  Time(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t offset_seconds)
      : unix_seconds_(unix_seconds), nanos_(nanos), offset_seconds_(offset_seconds) {}

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unix_seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;  // [0, 1e9)
  std::int32_t offset_seconds_ = 0;
};

// Same as t.UTC(), for call sites that read better as a function.
inline Time ToUTC(const Time& t) { return t.UTC(); }

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction trimmed (no fraction when
// it is zero), "Z" for a zero offset, else "+hh:mm"/"-hh:mm".
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00": whole seconds.
std::string FormatRFC3339(const Time& t);
// Strict RFC 3339: "YYYY-MM-DDThh:mm:ss", an optional fraction of any length (digits after the
// ninth are ignored), then "Z" or "+hh:mm"/"-hh:mm". The result keeps the text's offset.
Result<Time> ParseRFC3339(std::string_view text);

// The duration as text: hours, minutes and seconds from one second up ("1h0m0s", "1m30s",
// "1.5s"), a single unit of ms, µs or ns below ("250ms", "1.1µs", "-1µs"), "0s" for zero. A
// fraction keeps its significant digits only.
std::string FormatDuration(Duration d);
// A signed sequence of decimal numbers with optional fractions and units "ns", "us", "µs", "μs",
// "ms", "s", "m", "h": "300ms", "-1.5h", "2h45m". "0" alone is allowed; other numbers need a unit.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace cv::base
