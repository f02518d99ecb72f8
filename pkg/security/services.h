// Services: an ordered list of shared service restrictions. A list is absent or present, and a
// present list may be empty; only the absent-or-type filters of the policy list tell the two
// apart, every other operation reads both as "no restriction". Appending to an absent list makes
// it present; Clone of an empty list is absent. Copies of a list share its items until one of
// them changes (SharedItems): the subjects of derived policies copy lists far more often than
// they build them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/security/list.h"
#include "pkg/security/service.h"
#include "pkg/security/shared_items.h"

namespace cv::security {

class Entity;

class Services : public List<Services, ServiceRef, SharedItems<ServiceRef>> {
 public:
  Services() = default;  // absent
  using List::List;      // present when it holds services

  // A present list, empty unless items are given.
  static Services Present(std::vector<ServiceRef> items = {});

  static bool Same(const ServiceRef& a, const ServiceRef& b) { return a && b && a->Equal(*b); }

  bool IsAbsent() const { return !present_ && items_.empty(); }
  // As SharedItems::Identity: lists of one identity hold the same services.
  const void* Identity() const { return items_.Identity(); }

  // Absent when empty, else a new list of the same service references.
  Services Clone() const;
  bool ContainsAny(const Services& services) const;
  // Whether a member has a present id equal to id.
  bool ContainsID(std::string_view id) const;
  bool ContainsAnyID(const std::vector<std::string>& ids) const;
  // Whether every member exists and no two have the same protocol and port.
  bool NamesEachEndpointOnce() const;
  // Whether a member has the service's protocol and port.
  bool ContainsEndpoint(const Service& service) const;
  // A present list of the members for which pred holds, in order.
  template <class Pred>
  Services Filter(Pred pred) const {
    Services out = List::Filter(std::move(pred));
    out.present_ = true;
    return out;
  }
  // A present list with the first member of each endpoint, in order: this list itself when it is
  // present and names each endpoint once.
  Services UniqueByEndpoint() const;

 private:
  bool present_ = false;
};

// Sorts in place by protocol, then port, then id (an absent id as the empty text), byte-wise.
void SortServices(Services& services);

// Merges two restriction lists, an empty one placing no restriction: with one side empty, the
// other side's first service of each endpoint; with both non-empty, the services of a (shared,
// so a's ids survive) whose endpoint b has, each endpoint once. nullopt when both are non-empty
// and share no endpoint: the restrictions exclude each other.
std::optional<Services> MergeServiceRestrictions(const Services& a, const Services& b);

// The merge of services with the entity's own services: a network's Services, none for any
// other kind.
std::optional<Services> ServiceRestrictionsForEntity(const Entity* entity,
                                                     const Services& services);

// The services an entity offers itself: a network's Services, an absent list otherwise.
const Services& OwnServicesOf(const Entity* entity);

}  // namespace cv::security
