#include "pkg/security/group.h"

#include <fmt/format.h>

#include "pkg/security/security_object_sort.h"
#include "pkg/security/user.h"

namespace cv::security {

std::string Group::Dump() const {
  std::string out = fmt::format("Group {}:\n", name);
  if (!in_groups_by_id.empty())
    out += fmt::format("  In Groups: {}\n", JoinEntityNames(in_groups_by_id));
  if (!groups_by_id.empty()) out += fmt::format("  Groups: {}\n", JoinEntityNames(groups_by_id));
  if (!users_by_email.empty()) out += fmt::format("  Users: {}\n", JoinEntityNames(users_by_email));
  return out;
}

std::string Group::String() const { return fmt::format("{}:{}", kEntityTypeGroup.String(), name); }

bool Group::IsInGroup(const Group& group) const { return in_groups_by_id.contains(group.id); }

bool Group::HasGroupMember(const Group& group) const { return groups_by_id.contains(group.id); }

base::Json Group::SecurityObject() const {
  return SelectorRecordObject(*this, "inGroupIds", in_group_ids);
}

}  // namespace cv::security
