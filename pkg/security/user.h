// User: a person of the organisation, designated by e-mail address only. Owns nodes and
// belongs to groups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/security/entity.h"

namespace cv::security {

struct Group;
struct Node;

struct User final : Entity {
  std::string email;
  std::string origin;
  std::optional<std::string> password_hash;
  std::optional<std::string> mobile;
  std::optional<std::string> role;
  std::vector<std::string> in_group_ids;
  RecordsByID<Group> in_groups_by_id;
  RecordsByID<Node> nodes_by_id;  // the nodes the user owns

  // "User %s, passwordHash: %v, mobile: %v:\n": the two optional values show only whether they
  // are present ("<nil>" or an opaque reference), never their text.
  std::string Dump() const override;
  std::string_view EntityID() const override { return email; }
  std::string_view EntityName() const override { return email; }
  static constexpr security::EntityType kType = kEntityTypeUser;
  security::EntityType EntityType() const override { return kType; }
  std::string String() const override { return email; }

  bool IsInGroup(const Group& group) const;
  // The owned nodes, in table order.
  Entities ResolveToNodes() const;
  base::Json SecurityObject() const;
};

}  // namespace cv::security
