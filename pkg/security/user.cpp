#include "pkg/security/user.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "pkg/security/group.h"
#include "pkg/security/node.h"
#include "pkg/security/security_object_sort.h"

namespace cv::security {
namespace {

// The presence mark of an optional secret-ish value: its address, never its text.
std::string PresenceMark(const std::optional<std::string>& value) {
  if (!value) return "<nil>";
  return fmt::format("{}", static_cast<const void*>(&*value));
}

}  // namespace

std::string User::Dump() const {
  std::string out = fmt::format("User {}, passwordHash: {}, mobile: {}:\n", email,
                                PresenceMark(password_hash), PresenceMark(mobile));
  if (!in_groups_by_id.empty())
    out += fmt::format("  In Groups: {}\n", JoinEntityNames(in_groups_by_id));
  if (!nodes_by_id.empty()) out += fmt::format("  Nodes: {}\n", JoinEntityNames(nodes_by_id));
  return out;
}

bool User::IsInGroup(const Group& group) const { return in_groups_by_id.contains(group.id); }

Entities User::ResolveToNodes() const {
  Entities out;
  out.reserve(nodes_by_id.size());
  for (const auto& [id, node] : nodes_by_id) out.push_back(node->Ref());
  return out;
}

base::Json User::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("email", email);
  writer.Field("origin", origin);
  writer.Optional("passwordHash", password_hash);
  writer.Optional("mobile", mobile);
  writer.Optional("role", role);
  writer.OmitEmpty("inGroupIds", SortedStrings(in_group_ids));
  return out;
}

}  // namespace cv::security
