#include "pkg/security/group.h"

#include <fmt/format.h>

#include "pkg/security/security_object_sort.h"
#include "pkg/security/user.h"

namespace cv::security {

std::string Group::Dump() const {
  std::string out = fmt::format("Group {}:\n", Name);
  if (!InGroupsByID.empty()) out += fmt::format("  In Groups: {}\n", JoinEntityNames(InGroupsByID));
  if (!GroupsByID.empty()) out += fmt::format("  Groups: {}\n", JoinEntityNames(GroupsByID));
  if (!UsersByEmail.empty()) out += fmt::format("  Users: {}\n", JoinEntityNames(UsersByEmail));
  return out;
}

std::string Group::String() const { return fmt::format("{}:{}", kEntityTypeGroup.String(), Name); }

bool Group::IsInGroup(const Group& group) const { return InGroupsByID.contains(group.ID); }

bool Group::HasGroupMember(const Group& group) const { return GroupsByID.contains(group.ID); }

base::Json Group::SecurityObject() const {
  return SelectorRecordObject(*this, "inGroupIds", InGroupIDs);
}

}  // namespace cv::security
