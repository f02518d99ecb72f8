#include "pkg/security/services.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "pkg/security/network.h"

namespace cv::security {

Services Services::Present(std::vector<ServiceRef> items) {
  Services out(std::move(items));
  out.present_ = true;
  return out;
}

Services Services::Clone() const {
  Services out;
  if (!items_.empty()) out.items_ = items_;
  return out;
}

bool Services::ContainsAny(const Services& services) const {
  return std::any_of(services.begin(), services.end(),
                     [this](const ServiceRef& s) { return Contains(s); });
}

bool Services::ContainsID(std::string_view id) const {
  return std::any_of(items_.begin(), items_.end(),
                     [id](const ServiceRef& s) { return s && s->id && *s->id == id; });
}

bool Services::ContainsAnyID(const std::vector<std::string>& ids) const {
  return std::any_of(ids.begin(), ids.end(),
                     [this](const std::string& id) { return ContainsID(id); });
}

bool Services::ContainsEndpoint(const Service& service) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&service](const ServiceRef& s) { return service.HasSameEndpoint(s.get()); });
}

bool Services::NamesEachEndpointOnce() const {
  for (auto it = begin(); it != end(); ++it) {
    if (!*it) return false;
    for (auto earlier = begin(); earlier != it; ++earlier) {
      if ((*earlier)->HasSameEndpoint(it->get())) return false;
    }
  }
  return true;
}

Services Services::UniqueByEndpoint() const {
  if (present_ && NamesEachEndpointOnce()) return *this;
  Services out = Present();
  out.reserve(items_.size());
  for (const ServiceRef& service : items_) {
    if (service && !out.ContainsEndpoint(*service)) out.push_back(service);
  }
  return out;
}

void SortServices(Services& services) {
  std::vector<ServiceRef>& items = services.items();
  std::sort(items.begin(), items.end(), [](const ServiceRef& a, const ServiceRef& b) {
    const std::string_view a_id = a->id ? std::string_view(*a->id) : std::string_view();
    const std::string_view b_id = b->id ? std::string_view(*b->id) : std::string_view();
    return std::tie(a->protocol, a->port, a_id) < std::tie(b->protocol, b->port, b_id);
  });
}

std::optional<Services> MergeServiceRestrictions(const Services& a, const Services& b) {
  if (a.empty()) return b.UniqueByEndpoint();
  if (b.empty()) return a.UniqueByEndpoint();
  Services out = Services::Present();
  for (const ServiceRef& service : a) {
    if (service && b.ContainsEndpoint(*service) && !out.ContainsEndpoint(*service)) {
      out.push_back(service);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

const Services& OwnServicesOf(const Entity* entity) {
  static const Services kNone;
  if (const auto* network = EntityAs<Network>(entity)) return network->services;
  return kNone;
}

std::optional<Services> ServiceRestrictionsForEntity(const Entity* entity,
                                                     const Services& services) {
  return MergeServiceRestrictions(services, OwnServicesOf(entity));
}

}  // namespace cv::security
