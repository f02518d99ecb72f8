#include "pkg/runtime/component/connectivity/route_intent.h"

#include <string_view>

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

int KindRank(std::string_view kind) {
  if (kind == kRouteIntentKindPermanent) return 3;
  if (kind == kRouteIntentKindSource) return 2;
  if (kind == kRouteIntentKindDestination) return 1;
  return 0;
}

}  // namespace

model::RouteIntent RouteIntentEntry::Flags() const {
  model::RouteIntent flags;
  flags.permanent_route = kind == kRouteIntentKindPermanent;
  flags.local_selection = kind == kRouteIntentKindSource;
  flags.remote_request = kind == kRouteIntentKindDestination;
  return flags;
}

int CompareRouteIntentPriority(const RouteIntentEntry& a, const RouteIntentEntry& b) {
  if (int c = Sign(KindRank(a.kind), KindRank(b.kind))) return c;
  if (int c = Sign(a.priority, b.priority)) return c;
  return Sign(a.route_id, b.route_id);
}

int CompareRouteIntents(const RouteIntentEntry& a, const RouteIntentEntry& b) {
  if (int c = CompareRouteIntentPriority(a, b)) return c;
  if (int c = Sign(a.kind, b.kind)) return c;
  return Sign(a.order, b.order);
}

}  // namespace cv::component::connectivity
