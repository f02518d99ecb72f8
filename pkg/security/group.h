// Group: a set of users, designated by id or name. Groups nest: in_group_ids names the groups that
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
  std::string id;
  std::string name;
  std::string origin;
  std::vector<std::string> in_group_ids;
  Selectors include;
  Selectors exclude;
  RecordsByID<Group> in_groups_by_id;  // containing groups
  RecordsByID<Group> groups_by_id;     // member groups
  RecordsByID<User> users_by_email;    // member users

  std::string Dump() const override;
  std::string_view EntityID() const override { return id; }
  std::string_view EntityName() const override { return name; }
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
