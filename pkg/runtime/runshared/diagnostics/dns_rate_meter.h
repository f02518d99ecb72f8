// DNSRateMeter: queries per second over a running query counter, with a 60 s window, read only
// when a diagnostics record is built. One caller at a time: the DNS service reads it under the
// lock that guards the resolver it belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/time.h"

namespace cv::runshared {

class DNSRateMeter {
 public:
  // clock gives the current time; the system clock when empty.
  explicit DNSRateMeter(std::function<base::Time()> clock = {});

  // The first reading and a counter that went back give 0 and start anew; from 60 s after the
  // remembered reading the rate over that span is published and the reading renewed; before
  // that the provisional rate since the reading, or the last published rate once there is one.
  double Read(std::uint64_t counter);

 private:
  std::function<base::Time()> clock_;
  bool started_ = false;
  std::uint64_t counter_ = 0;
  base::Time at_;
  std::optional<double> published_;
};

}  // namespace cv::runshared
