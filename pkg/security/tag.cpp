#include "pkg/security/tag.h"

#include <fmt/format.h>

#include "pkg/security/node.h"
#include "pkg/security/security_object_sort.h"

namespace cv::security {

std::string Tag::Dump() const {
  std::string out = fmt::format("Tag {}:\n", name);
  if (!with_tags_by_id.empty())
    out += fmt::format("  With Tags: {}\n", JoinEntityNames(with_tags_by_id));
  if (!tags_by_id.empty()) out += fmt::format("  Tags: {}\n", JoinEntityNames(tags_by_id));
  if (!nodes_by_id.empty()) out += fmt::format("  Nodes: {}\n", JoinEntityNames(nodes_by_id));
  return out;
}

std::string Tag::String() const { return fmt::format("{}:{}", kEntityTypeTag.String(), name); }

bool Tag::IsTaggedWith(const Tag& tag) const { return with_tags_by_id.contains(tag.id); }

bool Tag::HasTagMember(const Tag& tag) const { return tags_by_id.contains(tag.id); }

base::Json Tag::SecurityObject() const {
  return SelectorRecordObject(*this, "withTagIds", with_tag_ids);
}

}  // namespace cv::security
