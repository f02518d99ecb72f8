#include "pkg/security/service.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "pkg/security/entity.h"

namespace cv::security {

msg::ManifestService Service::Export() const {
  msg::ManifestService out;
  out.id = id;
  out.protocol = protocol;
  out.port = port;
  return out;
}

base::Json Service::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("protocol", protocol);
  writer.Field("port", port);
  writer.Optional("id", id);
  return out;
}

std::string Service::String(const Entity& entity) const {
  return fmt::format("{}://{}:{}", id ? *id : protocol, entity.String(), port);
}

bool Service::Equal(const Service& other) const {
  return id == other.id && protocol == other.protocol && port == other.port;
}

bool Service::HasSameEndpoint(const Service* other) const {
  return other != nullptr && protocol == other->protocol && port == other->port;
}

ServiceRef NewServiceFromRequest(const msg::ManifestService& request) {
  auto service = std::make_shared<Service>();
  service->id = request.id;
  service->protocol = request.protocol;
  service->port = request.port;
  return service;
}

}  // namespace cv::security
