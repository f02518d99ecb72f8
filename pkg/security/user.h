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
  std::string Email;
  std::string Origin;
  std::optional<std::string> PasswordHash;
  std::optional<std::string> Mobile;
  std::optional<std::string> Role;
  std::vector<std::string> InGroupIDs;
  RecordsByID<Group> InGroupsByID;
  RecordsByID<Node> NodesByID;  // the nodes the user owns

  // "User %s, passwordHash: %v, mobile: %v:\n": the two optional values show only whether they
  // are present ("<nil>" or an opaque reference), never their text.
  std::string Dump() const override;
  std::string_view EntityID() const override { return Email; }
  std::string_view EntityName() const override { return Email; }
  static constexpr security::EntityType kType = kEntityTypeUser;
  security::EntityType EntityType() const override { return kType; }
  std::string String() const override { return Email; }

  bool IsInGroup(const Group& group) const;
  // The owned nodes, in table order.
  Entities ResolveToNodes() const;
  base::Json SecurityObject() const;
};

}  // namespace cv::security
