#include "pkg/build/build.h"

namespace cv::build {

Info GetInfo() { return InfoFromStamp(BuildStamp()); }

Info InfoFromStamp(const Stamp& stamp) {
  base::Result<base::Time> date = base::ParseRFC3339(stamp.date);
  return Info{
      .version = std::string(stamp.version),
      .commit = std::string(stamp.commit),
      .tag = std::string(stamp.tag),
      .branch = std::string(stamp.branch),
      .date = date.ok() ? *date : base::Time::Now(),
      .email = std::string(stamp.email),
  };
}

}  // namespace cv::build
