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
  std::string out = fmt::format("Node {}, address {}, self {}, ingress {}:\n", name, address,
                                is_self, is_ingress);
  if (owner != nullptr) out += fmt::format("  Owner {}\n", owner->email);
  if (!with_tags_by_id.empty())
    out += fmt::format("  With Tags: {}\n", JoinEntityNames(with_tags_by_id));
  if (!networks_by_id.empty())
    out += fmt::format("  Networks: {}\n", JoinEntityNames(networks_by_id));
  return out;
}

bool Node::IsOwnedBy(const User& user) const {
  return owner != nullptr && SameEntityID(owner, &user);
}

bool Node::IsTaggedWith(const Tag& tag) const { return with_tags_by_id.contains(tag.id); }

bool Node::IsAttachedTo(const Network& network) const {
  return networks_by_id.contains(network.id);
}

Entities Node::ResolveToOwner(const RecordsByID<User>& users) const {
  if (!owner_email) return {};
  auto it = users.find(*owner_email);
  if (it == users.end()) return {};
  return Entities{it->second->Ref()};
}

Entities Node::ResolveToAddresses() const { return Entities{NewAddress(address)}; }

base::Json Node::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("name", name);
  writer.Field("address", address);
  writer.Field("id", id);
  writer.Field("origin", origin);
  writer.Optional("owner", owner_email);
  writer.OmitEmpty("withTagIds", SortedStrings(with_tag_ids));
  writer.OmitEmpty("networkIds", SortedStrings(network_ids));
  writer.Field("isIngress", is_ingress);
  writer.Field("isEgress", is_egress);
  writer.Field("isRouter", is_router);
  writer.Optional("platform", platform);
  writer.Optional("os", os);
  writer.Optional("arch", arch);
  writer.Optional("version", version);
  return out;
}

}  // namespace cv::security
