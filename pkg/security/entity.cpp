#include "pkg/security/entity.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace cv::security {
namespace {

// Below this many comparisons a plain scan beats building a hash set.
constexpr std::size_t kLinearAddUniqueLimit = 64;

// The key under which equal entities collide; empty for an entity that equals nothing.
std::string IdentityKey(const EntityRef& entity) {
  if (!entity || entity->EntityID().empty()) return {};
  std::string key(entity->EntityType().String());
  key.push_back('\0');
  key.append(entity->EntityID());
  return key;
}

}  // namespace

bool SameEntityID(const Entity* a, const Entity* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return !a->EntityID().empty();
  if (a->EntityType() != b->EntityType()) return false;
  const std::string_view a_id = a->EntityID();
  const std::string_view b_id = b->EntityID();
  if (a_id.empty() || b_id.empty()) return false;
  return a_id == b_id;
}

bool Entity::Equal(const Entity* other) const { return SameEntityID(this, other); }

std::size_t Entity::IdentityHash() const {
  std::size_t hash = identity_hash_.load(std::memory_order_relaxed);
  if (hash != 0) return hash;
  hash = std::hash<std::string_view>()(EntityType().String());
  hash ^=
      std::hash<std::string_view>()(EntityID()) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  if (hash == 0) hash = 1;
  identity_hash_.store(hash, std::memory_order_relaxed);
  return hash;
}

EntityRef Entity::Ref() const {
  // The aliasing constructor: the reference points at this record and owns the whole store.
  return EntityRef(owner_.lock(), this);
}

Entities& Entities::AddUnique(const Entities& list) {
  if (&list == this) {
    const Entities copy = list;
    return AddUnique(copy);
  }
  // Each new element is compared with the members and with the new ones before it.
  if (list.size() * (items_.size() + list.size()) <= kLinearAddUniqueLimit) {
    return List::AddUnique(list);
  }
  std::unordered_set<std::string> seen;
  seen.reserve(items_.size() + list.size());
  for (const EntityRef& member : items_) {
    if (std::string key = IdentityKey(member); !key.empty()) seen.insert(std::move(key));
  }
  for (const EntityRef& candidate : list.items_) {
    std::string key = IdentityKey(candidate);
    if (key.empty() || seen.insert(std::move(key)).second) items_.push_back(candidate);
  }
  return *this;
}

std::string JoinSortedNames(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace cv::security
