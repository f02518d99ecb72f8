#include "pkg/build/build.h"

namespace cv::build {

Info GetInfo() { return InfoFromStamp(BuildStamp()); }

Info InfoFromStamp(const Stamp& stamp) {
  base::Result<base::Time> date = base::ParseRFC3339(stamp.date);
  return Info{
      .Version = std::string(stamp.version),
      .Commit = std::string(stamp.commit),
      .Tag = std::string(stamp.tag),
      .Branch = std::string(stamp.branch),
      .Date = date.ok() ? *date : base::Time::Now(),
      .Email = std::string(stamp.email),
  };
}

}  // namespace cv::build
