// The build stamp: which version was built from which sources, when and by whom. The texts are
// written into one generated source when the build is configured, so a new stamp recompiles
// that file alone.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace cv::build {

struct Info {
  std::string version{};
  std::string commit{};  // empty when built outside a git checkout
  std::string tag{};     // the tag on the built commit, if any
  std::string branch{};  // empty for a detached checkout
  base::Time date{};
  std::string email{};  // who built it
};

// A new record with the program's stamped values.
Info GetInfo();

// The stamped texts as the build wrote them.
struct Stamp {
  std::string_view version{};
  std::string_view commit{};
  std::string_view tag{};
  std::string_view branch{};
  std::string_view date{};  // RFC 3339, whole seconds
  std::string_view email{};
};

// This program's stamp.
Stamp BuildStamp();

// The record of a stamp; Date is the date text read as RFC 3339, or the current time when it
// does not parse.
Info InfoFromStamp(const Stamp& stamp);

}  // namespace cv::build
