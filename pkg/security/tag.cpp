#include "pkg/security/tag.h"

#include <fmt/format.h>

#include "pkg/security/node.h"
#include "pkg/security/security_object_sort.h"

namespace cv::security {

std::string Tag::Dump() const {
  std::string out = fmt::format("Tag {}:\n", Name);
  if (!WithTagsByID.empty()) out += fmt::format("  With Tags: {}\n", JoinEntityNames(WithTagsByID));
  if (!TagsByID.empty()) out += fmt::format("  Tags: {}\n", JoinEntityNames(TagsByID));
  if (!NodesByID.empty()) out += fmt::format("  Nodes: {}\n", JoinEntityNames(NodesByID));
  return out;
}

std::string Tag::String() const { return fmt::format("{}:{}", kEntityTypeTag.String(), Name); }

bool Tag::IsTaggedWith(const Tag& tag) const { return WithTagsByID.contains(tag.ID); }

bool Tag::HasTagMember(const Tag& tag) const { return TagsByID.contains(tag.ID); }

base::Json Tag::SecurityObject() const {
  return SelectorRecordObject(*this, "withTagIds", WithTagIDs);
}

}  // namespace cv::security
