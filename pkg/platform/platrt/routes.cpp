#include "pkg/platform/platrt/routes.h"

#include "base/json.h"

namespace cv::platrt {

using base::SetIfNotEmpty;

std::string ExcludedRouteLogString(const AppliedExcludedRoute& route) {
  std::string text = route.destination.String();
  if (route.gateway.IsValid()) text += " via " + route.gateway.String();
  if (!route.interface_name.empty()) text += " dev " + route.interface_name;
  if (route.source_address.IsValid()) text += " src " + route.source_address.String();
  return text;
}

void to_json(nlohmann::ordered_json& json, const IncludedRouteSnapshot& route) {
  json = nlohmann::ordered_json::object();
  json["destination"] = route.destination;
  SetIfNotEmpty(json, "interfaceName", route.interface_name);
  SetIfNotEmpty(json, "nextHop", route.next_hop);
}

void to_json(nlohmann::ordered_json& json, const ExcludedRouteSnapshot& route) {
  json = nlohmann::ordered_json::object();
  json["destination"] = route.destination;
  SetIfNotEmpty(json, "interfaceName", route.interface_name);
  SetIfNotEmpty(json, "gateway", route.gateway);
  SetIfNotEmpty(json, "sourceAddress", route.source_address);
}

void to_json(nlohmann::ordered_json& json, const RoutesSnapshot& snapshot) {
  json = nlohmann::ordered_json::object();
  json["included"] = nlohmann::ordered_json::array();
  for (const IncludedRouteSnapshot& route : snapshot.included) json["included"].push_back(route);
  json["excluded"] = nlohmann::ordered_json::array();
  for (const ExcludedRouteSnapshot& route : snapshot.excluded) json["excluded"].push_back(route);
}

}  // namespace cv::platrt
