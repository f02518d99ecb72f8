// State: what the security component persists in "security.json": the accepted security
// settings and the accepted manifest, both in the controller's wire form. The manifest holds the
// users' password hashes, so the state is never logged.
#pragma once

#include <optional>

#include "base/json_fwd.h"
#include "pkg/msg/request_security.h"

namespace cv::component::security {

struct State {
  static constexpr bool kHoldsSecrets = true;

  // "settings": strict (a manifest signature required) and unsealed by default.
  msg::SecuritySettings settings{.config = {.requires_manifest_signature = true}, .seals = {}};
  std::optional<msg::ManifestRequest> manifest;  // "manifest", as re-exported; omitted when none

  friend bool operator==(const State&, const State&) = default;
};

void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

}  // namespace cv::component::security
