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
  std::string out = fmt::format("User {}, passwordHash: {}, mobile: {}:\n", Email,
                                PresenceMark(PasswordHash), PresenceMark(Mobile));
  if (!InGroupsByID.empty()) out += fmt::format("  In Groups: {}\n", JoinEntityNames(InGroupsByID));
  if (!NodesByID.empty()) out += fmt::format("  Nodes: {}\n", JoinEntityNames(NodesByID));
  return out;
}

bool User::IsInGroup(const Group& group) const { return InGroupsByID.contains(group.ID); }

Entities User::ResolveToNodes() const {
  Entities out;
  out.reserve(NodesByID.size());
  for (const auto& [id, node] : NodesByID) out.push_back(node->Ref());
  return out;
}

base::Json User::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("email", Email);
  writer.Field("origin", Origin);
  writer.Optional("passwordHash", PasswordHash);
  writer.Optional("mobile", Mobile);
  writer.Optional("role", Role);
  writer.OmitEmpty("inGroupIds", SortedStrings(InGroupIDs));
  return out;
}

}  // namespace cv::security
