// Group: a set of users, designated by id or name. Groups nest: InGroupIDs names the groups that
// contain this one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/security/entity.h"

namespace cv::security {

struct User;

struct Group final : Entity {
  std::string ID;
  std::string Name;
  std::string Origin;
  std::vector<std::string> InGroupIDs;
  Selectors Include;
  Selectors Exclude;
  RecordsByID<Group> InGroupsByID;  // containing groups
  RecordsByID<Group> GroupsByID;    // member groups
  RecordsByID<User> UsersByEmail;   // member users

  std::string Dump() const override;
  std::string_view EntityID() const override { return ID; }
  std::string_view EntityName() const override { return Name; }
  static constexpr security::EntityType kType = kEntityTypeGroup;
  security::EntityType EntityType() const override { return kType; }
  // "group:" and the name.
  std::string String() const override;

  bool IsInGroup(const Group& group) const;
  bool HasGroupMember(const Group& group) const;
  // The users of the member groups (recursively), then the group's own users, each once. Ends
  // on a cycle of groups.
  Entities ResolveToUsers() const;
  base::Json SecurityObject() const;
};

}  // namespace cv::security
