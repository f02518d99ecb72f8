#include "pkg/runtime/component/network/state.h"

#include <algorithm>

#include "base/json_fields.h"

namespace cv::component::network {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.Field("networks", r.networks);
}

bool EqualResolved(const std::shared_ptr<runshared::NetworkResolved>& a,
                   const std::shared_ptr<runshared::NetworkResolved>& b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

bool EqualConfig(const std::shared_ptr<runshared::NetworkConfig>& a,
                 const std::shared_ptr<runshared::NetworkConfig>& b) {
  if (!a || !b) return a == b;
  return a->name == b->name && a->type == b->type && a->if_name == b->if_name &&
         a->net_addresses == b->net_addresses && a->source == b->source &&
         std::ranges::equal(a->resolved, b->resolved, EqualResolved);
}

}  // namespace

CV_DEFINE_JSON(State)

bool EqualState(const State& a, const State& b) {
  if (!a.networks || !b.networks) return a.networks.has_value() == b.networks.has_value();
  return std::ranges::equal(*a.networks, *b.networks, EqualConfig);
}

}  // namespace cv::component::network
