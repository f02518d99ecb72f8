// Service: one service restriction of a policy subject or a network: a protocol and port,
// optionally named by a service id. Immutable once built and shared between the policies derived
// from each other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "pkg/msg/request_security.h"

namespace cv::security {

class Entity;

struct Service {
  std::optional<std::string> id;
  std::string protocol;
  std::int64_t port = 0;

  msg::ManifestService Export() const;
  // {"protocol", "port", "id" only when set}.
  base::Json SecurityObject() const;
  // "%s://%s:%d": the id when set, else the protocol; the entity's text form; the port.
  std::string String(const Entity& entity) const;
  // Both ids absent or both present and equal, and the same protocol and port.
  bool Equal(const Service& other) const;
  // Both services exist and have the same protocol and port; ids take no part.
  bool HasSameEndpoint(const Service* other) const;
};

using ServiceRef = std::shared_ptr<const Service>;

ServiceRef NewServiceFromRequest(const msg::ManifestService& request);

}  // namespace cv::security
