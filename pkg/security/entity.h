// The entity abstraction of the security manifest: users, groups, nodes, tags, networks, zones
// and addresses are all handled by policies, selectors and the connectivity compiler through
// Entity. A manifest's records live in its EntityStore and link to each other by plain pointers
// (the links are cyclic); an EntityRef to one of them shares the store's ownership, so a record
// and everything it links to stay alive as long as any reference to one of them is held.
// Records are built on one thread during import and are read-only once the manifest is
// published.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/msg/request_security.h"
#include "pkg/security/list.h"

namespace cv::security {

class Entity;
using EntityRef = std::shared_ptr<const Entity>;

// The kind of an entity; its text is the type word.
class EntityType {
 public:
  constexpr explicit EntityType(std::string_view word) : word_(word) {}
  constexpr std::string_view String() const { return word_; }
  friend constexpr bool operator==(EntityType a, EntityType b) { return a.word_ == b.word_; }

 private:
  std::string_view word_;
};

inline constexpr EntityType kEntityTypeAddress{"addr"};
inline constexpr EntityType kEntityTypeGroup{"group"};
inline constexpr EntityType kEntityTypeNode{"node"};
inline constexpr EntityType kEntityTypeNetwork{"net"};
inline constexpr EntityType kEntityTypeTag{"tag"};
inline constexpr EntityType kEntityTypeUser{"user"};
inline constexpr EntityType kEntityTypeZone{"zone"};

// The origin of a record whose request named none.
inline constexpr std::string_view kOriginManual = "manual";

// Dynamic membership selectors, kept exactly as received.
using Selectors = std::vector<msg::ManifestSelector>;

// An index of records by id (by e-mail for users). Looks up with any text type.
template <class Record>
using RecordsByID = std::map<std::string, Record*, std::less<>>;

class Entity {
 public:
  virtual ~Entity() = default;

  // A multi-line description for the manifest's text dump.
  virtual std::string Dump() const = 0;
  // The identity of the entity within its kind.
  virtual std::string_view EntityID() const = 0;
  virtual std::string_view EntityName() const = 0;
  virtual security::EntityType EntityType() const = 0;
  // SameEntityID of this entity and other.
  bool Equal(const Entity* other) const;
  // A hash of the kind and id, alike for entities that SameEntityID finds equal. Computed once,
  // on first use: the id of a published record never changes.
  std::size_t IdentityHash() const;
  bool Equal(const EntityRef& other) const { return Equal(other.get()); }
  virtual std::string String() const = 0;

  // A reference to this record that keeps its store alive. A record outside any store (built
  // directly, as tests do) gives a reference that does not own it.
  EntityRef Ref() const;

 protected:
  Entity() = default;
  // A copy is a new record that belongs to no store.
  Entity(const Entity&) {}
  Entity& operator=(const Entity&) {
    identity_hash_.store(0, std::memory_order_relaxed);
    return *this;
  }

 private:
  friend class EntityStore;
  std::weak_ptr<const void> owner_;
  mutable std::atomic<std::size_t> identity_hash_{0};  // 0 until computed
};

// Owns the entity records of one manifest. Create it with std::make_shared.
class EntityStore : public std::enable_shared_from_this<EntityStore> {
 public:
  template <class Record>
  Record* New() {
    auto record = std::make_unique<Record>();
    Record* raw = record.get();
    static_cast<Entity&>(*raw).owner_ = weak_from_this();
    records_.push_back(std::move(record));
    return raw;
  }

 private:
  std::vector<std::unique_ptr<Entity>> records_;
};

// The entity as its record class Record, or nullptr for an absent entity or one of another kind.
// Each kind has one record class (whose kType names it), so the kind decides without a
// dynamic_cast.
template <class Record>
const Record* EntityAs(const Entity* entity) {
  return entity != nullptr && entity->EntityType() == Record::kType
             ? static_cast<const Record*>(entity)
             : nullptr;
}
template <class Record>
const Record* EntityAs(const EntityRef& entity) {
  return EntityAs<Record>(entity.get());
}

// False when either is absent, the kinds differ or either id is empty; else whether the ids are
// equal byte for byte. So an entity with an empty id equals nothing, itself included.
bool SameEntityID(const Entity* a, const Entity* b);

class Entities : public List<Entities, EntityRef> {
 public:
  using List::List;

  static bool Same(const EntityRef& a, const EntityRef& b) { return a && a->Equal(b); }

  // As List::AddUnique, in time linear in both lists (collections can hold thousands).
  Entities& AddUnique(const Entities& list);
};

// Each record as an entity, in order.
template <class Record>
Entities EntitiesOfSlice(const std::vector<Record*>& records) {
  Entities out;
  out.reserve(records.size());
  for (const Record* record : records) out.push_back(record->Ref());
  return out;
}

// The names, sorted byte-wise ascending and joined with ", ".
std::string JoinSortedNames(std::vector<std::string_view> names);

// The EntityName of every record of a table, sorted and joined with ", ".
template <class Table>
std::string JoinEntityNames(const Table& table) {
  std::vector<std::string_view> names;
  names.reserve(table.size());
  for (const auto& [key, record] : table) names.push_back(record->EntityName());
  return JoinSortedNames(std::move(names));
}

// For each key of the set that the index holds, the indexed record, each entity once; keys the
// index lacks are skipped. The order follows the set's iteration.
template <class KeySet, class Index>
Entities DynamicMembershipEntitiesFromKeys(const KeySet& keys, const Index& index) {
  Entities found;
  for (const auto& key : keys) {
    if (auto it = index.find(key); it != index.end()) found.push_back(it->second->Ref());
  }
  Entities out;
  out.AddUnique(found);
  return out;
}

// The members from the manifest's static links alone: a group's users (ResolveToUsers), a
// tag's nodes (ResolveToNodes), a zone's networks (ResolveToNetworks); any other entity as a
// one-element list of itself; nothing for an absent entity.
Entities ResolveCollectionEntity(const EntityRef& entity);

}  // namespace cv::security
