#include "base/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "base/strings.h"

namespace cv::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Proleptic Gregorian calendar <-> days since 1970-01-01 (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = FloorDiv(year, 400);
  std::int64_t year_of_era = year - era * 400;
  std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(std::int64_t days, CivilTime& civil) {
  days += 719468;
  std::int64_t era = FloorDiv(days, 146097);
  std::int64_t day_of_era = days - era * 146097;
  std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::int64_t month_index = (5 * day_of_year + 2) / 153;  // March is 0
  civil.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  civil.month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  civil.year = year_of_era + era * 400 + (civil.month <= 2 ? 1 : 0);
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Adds with saturation instead of signed overflow.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// a * factor + addend in 64-bit two's complement: wraps around instead of overflowing.
std::int64_t WrappingMulAdd(std::int64_t a, std::int64_t factor, std::int64_t addend) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) *
                                       static_cast<std::uint64_t>(factor) +
                                   static_cast<std::uint64_t>(addend));
}

void AppendDigits(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out.push_back('-');
    out += fmt::format("{:0{}}", -static_cast<std::uint64_t>(value), width);
  } else {
    out += fmt::format("{:0{}}", value, width);
  }
}

std::string FormatRFC3339With(const Time& t, bool with_fraction) {
  CivilTime c = t.Civil();
  std::string out;
  out.reserve(35);
  AppendDigits(out, c.year, 4);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, c.second);
  if (with_fraction && c.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", c.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  int offset = t.OffsetSeconds();
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Offsets show whole minutes; the seconds of historic offsets are dropped.
  int zone_minutes = offset / 60;
  out += zone_minutes < 0 ? '-' : '+';
  if (zone_minutes < 0) zone_minutes = -zone_minutes;
  out += fmt::format("{:02}:{:02}", zone_minutes / 60, zone_minutes % 60);
  return out;
}

// RFC 3339 reader. A syntax error reads "parsing time <quoted text> as <layout>: cannot parse
// <rest> as <element>", naming the element of the layout it expected; a range error reads
// "parsing time <quoted text>: <field> out of range".
class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Read() {
    CivilTime c;
    int offset = 0;
    std::int64_t year = 0;
    if (!Number(4, year)) return Syntax("2006");
    c.year = year;
    if (!Literal('-')) return Syntax("-");
    if (Error err = Field(c.month, 1, 12, "01", "month")) return err;
    if (!Literal('-')) return Syntax("-");
    if (Error err = Field(c.day, 1, 31, "02", "day")) return err;
    if (!Literal('T')) return Syntax("T");
    if (Error err = Field(c.hour, 0, 23, "15", "hour")) return err;
    if (!Literal(':')) return Syntax(":");
    if (Error err = Field(c.minute, 0, 59, "04", "minute")) return err;
    if (!Literal(':')) return Syntax(":");
    if (Error err = Field(c.second, 0, 59, "05", "second")) return err;
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) c.nanosecond = Fraction();
    if (Error err = Zone(offset)) return err;
    if (!rest_.empty()) return Failure(": extra text: " + Quote(rest_));
    if (c.day > DaysInMonth(c.year, c.month)) return Failure(": day out of range");
    return Time::FromCivil(c, offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  bool Number(std::size_t digits, std::int64_t& value) {
    if (rest_.size() < digits) return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (!IsDigit(rest_[i])) return false;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(digits);
    return true;
  }

  Error Field(int& field, int min, int max, std::string_view element, std::string_view name) {
    std::int64_t value = 0;
    if (!Number(2, value)) return Syntax(element);
    if (value < min || value > max) return Failure(fmt::format(": {} out of range", name));
    field = static_cast<int>(value);
    return Error();
  }

  // Digits after the decimal point; those past nanoseconds are ignored.
  int Fraction() {
    rest_.remove_prefix(1);
    int nanos = 0;
    int scale = 100'000'000;
    while (!rest_.empty() && IsDigit(rest_[0])) {
      nanos += (rest_[0] - '0') * scale;
      scale /= 10;
      rest_.remove_prefix(1);
    }
    return nanos;
  }

  Error Zone(int& offset) {
    if (Literal('Z')) return Error();
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::string_view start = rest_;
    bool ok =
        (Literal('+') || Literal('-')) && Number(2, hours) && Literal(':') && Number(2, minutes);
    if (!ok) {
      rest_ = start;
      return Syntax("Z07:00");
    }
    if (hours > 23 || minutes > 59) return Failure(": time zone offset out of range");
    offset = static_cast<int>((hours * 60 + minutes) * 60);
    if (start[0] == '-') offset = -offset;
    return Error();
  }

  Error Syntax(std::string_view element) const {
    return Errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse {} as {}",
                  Quote(text_), Quote(rest_), Quote(element));
  }

  Error Failure(std::string_view message) const {
    return Error::New(fmt::format("parsing time {}{}", Quote(text_), message));
  }

  std::string_view text_;
  std::string_view rest_;
};

// Writes the fraction of value / 10^precision (".25") in front of end, without trailing zeros
// and without the point when the fraction is zero; returns value / 10^precision.
std::uint64_t PrependFraction(char*& end, std::uint64_t value, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>('0' + value % 10);
    print = print || digit != '0';
    if (print) *--end = digit;
    value /= 10;
  }
  if (print) *--end = '.';
  return value;
}

void PrependInt(char*& end, std::uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
}

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

constexpr std::uint64_t kDurationLimit = std::uint64_t{1} << 63;  // |min int64|

// Leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  value = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (value > kDurationLimit / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits; precision beyond 63 bits is dropped rather than overflowing.
void LeadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (value > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > kDurationLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()).Local(); }

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec = SaturatingAdd(sec, FloorDiv(nsec, kNanosPerSecond));
    nsec = FloorMod(nsec, kNanosPerSecond);
  }
  return Time(sec, static_cast<std::int32_t>(nsec), 0);
}

Time Time::FromUnixMilli(std::int64_t msec) {
  return FromUnix(FloorDiv(msec, 1000), FloorMod(msec, 1000) * 1'000'000);
}

Time Time::FromUnixNano(std::int64_t nsec) {
  return FromUnix(FloorDiv(nsec, kNanosPerSecond), FloorMod(nsec, kNanosPerSecond));
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point point) {
  auto since_epoch = point.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return FromUnix(seconds.count(), nanos.count());
}

Time Time::FromCivil(const CivilTime& civil, int offset_seconds) {
  std::int64_t month_index = civil.month - 1;
  std::int64_t year = civil.year + FloorDiv(month_index, 12);
  int month = static_cast<int>(FloorMod(month_index, 12)) + 1;
  std::int64_t days = DaysFromCivil(year, month, 1) + (civil.day - 1);
  std::int64_t seconds = days * kSecondsPerDay + std::int64_t{civil.hour} * 3600 +
                         std::int64_t{civil.minute} * 60 + civil.second - offset_seconds;
  return FromUnix(seconds, civil.nanosecond).InOffset(offset_seconds);
}

bool Time::IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0; }

Time Time::UTC() const { return InOffset(0); }

Time Time::Local() const {
  std::time_t seconds = static_cast<std::time_t>(unix_seconds_);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return UTC();
  return InOffset(static_cast<int>(local.tm_gmtoff));
}

Time Time::InOffset(int offset_seconds) const {
  return Time(unix_seconds_, nanos_, offset_seconds);
}

CivilTime Time::Civil() const {
  std::int64_t local_seconds = SaturatingAdd(unix_seconds_, offset_seconds_);
  std::int64_t days = FloorDiv(local_seconds, kSecondsPerDay);
  std::int64_t second_of_day = FloorMod(local_seconds, kSecondsPerDay);
  CivilTime civil;
  CivilFromDays(days, civil);
  civil.hour = static_cast<int>(second_of_day / 3600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  civil.nanosecond = nanos_;
  return civil;
}

std::int64_t Time::UnixMilli() const {
  return WrappingMulAdd(unix_seconds_, 1000, nanos_ / 1'000'000);
}

std::int64_t Time::UnixNano() const {
  return WrappingMulAdd(unix_seconds_, kNanosPerSecond, nanos_);
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  using Point = std::chrono::system_clock::time_point;
  using std::chrono::seconds;
  // One second of margin on each side keeps the sum with the fraction in range.
  constexpr std::int64_t kMin =
      std::chrono::floor<seconds>(Point::min().time_since_epoch()).count() + 1;
  constexpr std::int64_t kMax =
      std::chrono::floor<seconds>(Point::max().time_since_epoch()).count() - 1;
  if (unix_seconds_ < kMin) return Point::min();
  if (unix_seconds_ > kMax) return Point::max();
  return Point(std::chrono::duration_cast<Point::duration>(seconds(unix_seconds_)) +
               std::chrono::duration_cast<Point::duration>(Duration(nanos_)));
}

Duration Time::Sub(const Time& u) const {
  std::int64_t seconds;
  std::int64_t nanos;
  bool overflow = __builtin_sub_overflow(unix_seconds_, u.unix_seconds_, &seconds) ||
                  __builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) ||
                  __builtin_add_overflow(nanos, std::int64_t{nanos_} - u.nanos_, &nanos);
  if (!overflow) return Duration(nanos);
  return *this < u ? Duration::min() : Duration::max();
}

Time Time::Add(Duration d) const {
  std::int64_t seconds = d.count() / kNanosPerSecond;
  std::int64_t nanos = nanos_ + d.count() % kNanosPerSecond;
  if (nanos >= kNanosPerSecond) {
    ++seconds;
    nanos -= kNanosPerSecond;
  } else if (nanos < 0) {
    --seconds;
    nanos += kNanosPerSecond;
  }
  return Time(SaturatingAdd(unix_seconds_, seconds), static_cast<std::int32_t>(nanos),
              offset_seconds_);
}

std::string FormatRFC3339Nano(const Time& t) { return FormatRFC3339With(t, true); }

std::string FormatRFC3339(const Time& t) { return FormatRFC3339With(t, false); }

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Reader(text).Read(); }

std::string FormatDuration(Duration d) {
  char buffer[32];
  char* end = buffer + sizeof(buffer);
  char* const last = end;
  std::int64_t count = d.count();
  // Negation in unsigned arithmetic also covers the minimum int64.
  std::uint64_t u =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  *--end = 's';
  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    // Below a second the unit shrinks: "1.2ms", "250µs", "5ns".
    int precision = 0;
    if (u == 0) return "0s";
    if (u < 1'000) {
      *--end = 'n';
    } else if (u < 1'000'000) {
      precision = 3;
      *--end = '\xb5';  // U+00B5 in UTF-8
      *--end = '\xc2';
    } else {
      precision = 6;
      *--end = 'm';
    }
    u = PrependFraction(end, u, precision);
    PrependInt(end, u);
  } else {
    u = PrependFraction(end, u, 9);
    PrependInt(end, u % 60);
    u /= 60;
    if (u > 0) {
      *--end = 'm';
      PrependInt(end, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--end = 'h';
        PrependInt(end, u);
      }
    }
  }
  if (count < 0) *--end = '-';
  return std::string(end, last);
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [text] { return Error::New("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return invalid();
    bool has_whole = s.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = s.size() != before;
    }
    if (!has_whole && !has_fraction) return invalid();  // ".s", "-.s"

    std::size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' &&
           !(s[unit_end] >= '0' && s[unit_end] <= '9')) {
      ++unit_end;
    }
    if (unit_end == 0) return Error::New("time: missing unit in duration " + Quote(text));
    std::string_view unit_name = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Error::New("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(text));
    }
    if (whole > kDurationLimit / unit->nanos) return invalid();
    whole *= unit->nanos;
    if (fraction > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit->nanos) / scale));
      if (whole > kDurationLimit) return invalid();
    }
    total += whole;
    if (total > kDurationLimit) return invalid();
  }
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kDurationLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace cv::base
