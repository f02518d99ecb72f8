#include "pkg/security/canonical_time.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace cv::security {
namespace {

// "+hhmm" / "-hhmm".
std::string NumericOffset(int offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int minutes = std::abs(offset_seconds) / 60;
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

// Up to nine digits after a point, trailing zeros dropped; empty for whole seconds.
std::string Fraction(int nanos) {
  if (nanos == 0) return {};
  std::string digits = fmt::format("{:09}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string UTCMillisText(const base::Time& time) {
  const base::CivilTime c = time.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond / 1000000);
}

}  // namespace

std::string CanonicalTime::String() const {
  const base::CivilTime c = time_.Civil();
  const int offset = time_.OffsetSeconds();
  const std::string numeric = NumericOffset(offset);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, Fraction(c.nanosecond), numeric,
                     offset == 0 ? std::string("UTC") : numeric);
}

bool CanonicalTime::Equal(const CanonicalTime* other) const {
  return other != nullptr && time_ == other->time_;
}

std::string CanonicalTime::MarshalJSON() const { return "\"" + UTCMillisText(time_) + "\""; }

base::Error CanonicalTime::UnmarshalJSON(std::string_view token) {
  if (token.size() < 2) return base::Error::New("canonical time token is too short");
  base::Result<base::Time> parsed = base::ParseRFC3339(token.substr(1, token.size() - 2));
  if (!parsed.ok()) return parsed.error();
  time_ = *parsed;
  return {};
}

void to_json(nlohmann::ordered_json& j, const CanonicalTime& t) { j = UTCMillisText(t.Time()); }

}  // namespace cv::security
