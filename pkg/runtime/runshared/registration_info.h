// RegistrationInfo: the public view of a runtime's registration that the local API and the
// command-line client show: whether the node is registered, and the registration link with its
// QR codes (present whether registered or not).
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/runtime/runshared/registration_image.h"

namespace cv::runshared {

class Registration;

// {"isRegistered", "organizationName", "url", "imagePng", "imageText" (the four left out when
// empty), "updatedAt"}.
struct RegistrationInfo {
  bool is_registered = false;
  std::string organization_name;
  std::string url;
  std::optional<RegistrationImage> image_png;
  std::optional<RegistrationImage> image_text;
  base::Time updated_at;

  friend bool operator==(const RegistrationInfo&, const RegistrationInfo&) = default;
};

void to_json(base::Json& j, const RegistrationInfo& v);
void from_json(const base::Json& j, RegistrationInfo& v);

// The view of registration, with the PNG at 256 pixels; a rendering failure is returned.
base::Result<RegistrationInfo> NewRegistrationInfo(const Registration& registration);

}  // namespace cv::runshared
