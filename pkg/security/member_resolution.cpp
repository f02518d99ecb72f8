// The static resolution of groups, tags and zones into their members: the members of every
// nested collection first, then the collection's own, each member once.
#include <unordered_set>
#include <vector>

#include "pkg/security/group.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

// A post-order walk of the nesting, with an explicit stack so that a deep hierarchy cannot
// overflow the thread's stack. Each collection is resolved once: a second visit could only add
// members already present, and skipping it ends the walk on a cycle.
template <class Collection, class ChildrenOf, class MembersOf>
Entities ResolveNested(const Collection& root, ChildrenOf children_of, MembersOf members_of) {
  using ChildIterator = typename RecordsByID<Collection>::const_iterator;
  struct Frame {
    const Collection* collection;
    ChildIterator next;
  };
  Entities out;
  std::unordered_set<const Collection*> visited{&root};
  std::vector<Frame> stack{{&root, children_of(root).begin()}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next != children_of(*top.collection).end()) {
      const Collection* child = top.next->second;
      ++top.next;
      if (child != nullptr && visited.insert(child).second) {
        stack.push_back({child, children_of(*child).begin()});
      }
      continue;
    }
    Entities own;
    own.reserve(members_of(*top.collection).size());
    for (const auto& [key, member] : members_of(*top.collection)) own.push_back(member->Ref());
    out.AddUnique(own);
    stack.pop_back();
  }
  return out;
}

}  // namespace

Entities Group::ResolveToUsers() const {
  return ResolveNested(
      *this, [](const Group& g) -> const RecordsByID<Group>& { return g.groups_by_id; },
      [](const Group& g) -> const RecordsByID<User>& { return g.users_by_email; });
}

Entities Tag::ResolveToNodes() const {
  return ResolveNested(
      *this, [](const Tag& t) -> const RecordsByID<Tag>& { return t.tags_by_id; },
      [](const Tag& t) -> const RecordsByID<Node>& { return t.nodes_by_id; });
}

Entities Zone::ResolveToNetworks() const {
  return ResolveNested(
      *this, [](const Zone& z) -> const RecordsByID<Zone>& { return z.zones_by_id; },
      [](const Zone& z) -> const RecordsByID<Network>& { return z.networks_by_id; });
}

Entities ResolveCollectionEntity(const EntityRef& entity) {
  if (!entity) return {};
  if (const auto* group = EntityAs<Group>(entity.get())) return group->ResolveToUsers();
  if (const auto* tag = EntityAs<Tag>(entity.get())) return tag->ResolveToNodes();
  if (const auto* zone = EntityAs<Zone>(entity.get())) return zone->ResolveToNetworks();
  return Entities{entity};
}

}  // namespace cv::security
