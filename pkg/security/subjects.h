// Subjects: an ordered list of policy subjects.
#pragma once

#include "pkg/security/list.h"
#include "pkg/security/subject.h"

namespace cv::security {

class Subjects : public List<Subjects, Subject> {
 public:
  using List::List;

  // The member is the receiver of Equal (which is one-sided).
  static bool Same(const Subject& member, const Subject& item) { return member.Equal(item); }
};

}  // namespace cv::security
