#include "pkg/uplink/websocket/masking.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace cv::websocket {

bool IsSecretMemberName(std::string_view name) {
  const std::string lower = base::ToLower(name);
  for (std::string_view part : {"password", "psk", "secret", "token", "privatekey"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return lower.ends_with("adminkey");
}

base::Json MaskSecrets(const base::Json& value) {
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const base::Json& item : value) out.push_back(MaskSecrets(item));
    return out;
  }
  if (!value.is_object()) return value;
  base::Json out = base::Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    out[it.key()] = IsSecretMemberName(it.key()) ? base::Json(kSecretMask) : MaskSecrets(*it);
  }
  return out;
}

std::string MaskedBody(std::string_view text) {
  base::Result<base::Json> parsed = base::Parse(text);
  if (!parsed.ok()) return fmt::format("<{} bytes, not JSON>", text.size());
  return MaskSecrets(*parsed).dump();
}

}  // namespace cv::websocket
