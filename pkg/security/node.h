// Node: a machine of the overlay network. is_self marks the node that runs this agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/security/entity.h"

namespace cv::security {

struct Network;
struct Tag;
struct User;

struct Node final : Entity {
  std::string id;
  std::string name;
  std::string origin;
  std::string address;  // the overlay address, as received
  bool is_self = false;
  bool is_ingress = false;
  bool is_egress = false;
  bool is_router = false;
  std::optional<std::string> platform;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> version;
  std::optional<std::string> owner_email;
  User* owner = nullptr;  // set by linking
  std::vector<std::string> with_tag_ids;
  RecordsByID<Tag> with_tags_by_id;
  std::vector<std::string> network_ids;
  RecordsByID<Network> networks_by_id;

  std::string Dump() const override;
  std::string_view EntityID() const override { return id; }
  std::string_view EntityName() const override { return name; }
  static constexpr security::EntityType kType = kEntityTypeNode;
  security::EntityType EntityType() const override { return kType; }
  // The bare name.
  std::string String() const override { return name; }

  bool IsOwnedBy(const User& user) const;
  bool IsTaggedWith(const Tag& tag) const;
  bool IsAttachedTo(const Network& network) const;
  // The owner found by owner_email in users, or nothing.
  Entities ResolveToOwner(const RecordsByID<User>& users) const;
  // One address entity holding the node's address (even when it is empty).
  Entities ResolveToAddresses() const;
  base::Json SecurityObject() const;
};

}  // namespace cv::security
