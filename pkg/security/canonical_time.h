// CanonicalTime: a point in time as the manifest's policies carry it, keeping the zone it was
// given in. Its JSON form is the one the canonical manifest object hashes: UTC, milliseconds,
// the letter Z.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace cv::security {

class CanonicalTime {
 public:
  CanonicalTime() = default;
  explicit CanonicalTime(base::Time time) : time_(time) {}

  const base::Time& Time() const { return time_; }

  // "2024-05-01 12:00:00.1239 +0200 +0200": date, time with up to nine fractional digits, the
  // numeric offset and the zone's abbreviation ("UTC" for UTC, else the offset again, since a
  // zone read from a numeric offset has no name).
  std::string String() const;
  // Whether other is present and denotes the same instant; zones may differ.
  bool Equal(const CanonicalTime* other) const;
  // "\"2024-05-01T10:00:00.000Z\"": the instant in UTC, milliseconds truncated.
  std::string MarshalJSON() const;
  // Drops the token's first and last byte (the quotes) and reads the rest as RFC 3339 with zero
  // to nine fractional digits, keeping its offset. Leaves the value unchanged on failure.
  base::Error UnmarshalJSON(std::string_view token);

 private:
  base::Time time_;
};

// The JSON string of MarshalJSON's form.
void to_json(nlohmann::ordered_json& j, const CanonicalTime& t);

}  // namespace cv::security
