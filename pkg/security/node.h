// Node: a machine of the overlay network. IsSelf marks the node that runs this agent.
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
  std::string ID;
  std::string Name;
  std::string Origin;
  std::string Address;  // the overlay address, as received
  bool IsSelf = false;
  bool IsIngress = false;
  bool IsEgress = false;
  bool IsRouter = false;
  std::optional<std::string> Platform;
  std::optional<std::string> OS;
  std::optional<std::string> Arch;
  std::optional<std::string> Version;
  std::optional<std::string> OwnerEmail;
  User* Owner = nullptr;  // set by linking
  std::vector<std::string> WithTagIDs;
  RecordsByID<Tag> WithTagsByID;
  std::vector<std::string> NetworkIDs;
  RecordsByID<Network> NetworksByID;

  std::string Dump() const override;
  std::string_view EntityID() const override { return ID; }
  std::string_view EntityName() const override { return Name; }
  static constexpr security::EntityType kType = kEntityTypeNode;
  security::EntityType EntityType() const override { return kType; }
  // The bare name.
  std::string String() const override { return Name; }

  bool IsOwnedBy(const User& user) const;
  bool IsTaggedWith(const Tag& tag) const;
  bool IsAttachedTo(const Network& network) const;
  // The owner found by OwnerEmail in users, or nothing.
  Entities ResolveToOwner(const RecordsByID<User>& users) const;
  // One address entity holding the node's address (even when it is empty).
  Entities ResolveToAddresses() const;
  base::Json SecurityObject() const;
};

}  // namespace cv::security
