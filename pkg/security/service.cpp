#include "pkg/security/service.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "pkg/security/entity.h"

namespace cv::security {

msg::ManifestService Service::Export() const {
  msg::ManifestService out;
  out.id = ID;
  out.protocol = Protocol;
  out.port = Port;
  return out;
}

base::Json Service::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("protocol", Protocol);
  writer.Field("port", Port);
  writer.Optional("id", ID);
  return out;
}

std::string Service::String(const Entity& entity) const {
  return fmt::format("{}://{}:{}", ID ? *ID : Protocol, entity.String(), Port);
}

bool Service::Equal(const Service& other) const {
  return ID == other.ID && Protocol == other.Protocol && Port == other.Port;
}

bool Service::HasSameEndpoint(const Service* other) const {
  return other != nullptr && Protocol == other->Protocol && Port == other->Port;
}

ServiceRef NewServiceFromRequest(const msg::ManifestService& request) {
  auto service = std::make_shared<Service>();
  service->ID = request.id;
  service->Protocol = request.protocol;
  service->Port = request.port;
  return service;
}

}  // namespace cv::security
