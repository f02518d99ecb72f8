#include "pkg/security/node.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "pkg/security/address.h"
#include "pkg/security/network.h"
#include "pkg/security/security_object_sort.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"

namespace cv::security {

std::string Node::Dump() const {
  std::string out =
      fmt::format("Node {}, address {}, self {}, ingress {}:\n", Name, Address, IsSelf, IsIngress);
  if (Owner != nullptr) out += fmt::format("  Owner {}\n", Owner->Email);
  if (!WithTagsByID.empty()) out += fmt::format("  With Tags: {}\n", JoinEntityNames(WithTagsByID));
  if (!NetworksByID.empty()) out += fmt::format("  Networks: {}\n", JoinEntityNames(NetworksByID));
  return out;
}

bool Node::IsOwnedBy(const User& user) const {
  return Owner != nullptr && SameEntityID(Owner, &user);
}

bool Node::IsTaggedWith(const Tag& tag) const { return WithTagsByID.contains(tag.ID); }

bool Node::IsAttachedTo(const Network& network) const { return NetworksByID.contains(network.ID); }

Entities Node::ResolveToOwner(const RecordsByID<User>& users) const {
  if (!OwnerEmail) return {};
  auto it = users.find(*OwnerEmail);
  if (it == users.end()) return {};
  return Entities{it->second->Ref()};
}

Entities Node::ResolveToAddresses() const { return Entities{NewAddress(Address)}; }

base::Json Node::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("name", Name);
  writer.Field("address", Address);
  writer.Field("id", ID);
  writer.Field("origin", Origin);
  writer.Optional("owner", OwnerEmail);
  writer.OmitEmpty("withTagIds", SortedStrings(WithTagIDs));
  writer.OmitEmpty("networkIds", SortedStrings(NetworkIDs));
  writer.Field("isIngress", IsIngress);
  writer.Field("isEgress", IsEgress);
  writer.Field("isRouter", IsRouter);
  writer.Optional("platform", Platform);
  writer.Optional("os", OS);
  writer.Optional("arch", Arch);
  writer.Optional("version", Version);
  return out;
}

}  // namespace cv::security
