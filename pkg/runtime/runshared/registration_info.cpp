#include "pkg/runtime/runshared/registration_info.h"

#include "pkg/cryptography/registration.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/registration.h"

namespace cv::runshared {

void to_json(base::Json& j, const RegistrationInfo& v) {
  j = base::Json::object();
  j["isRegistered"] = v.is_registered;
  base::SetIfNotEmpty(j, "organizationName", v.organization_name);
  base::SetIfNotEmpty(j, "url", v.url);
  base::SetIfNotEmpty(j, "imagePng", v.image_png);
  base::SetIfNotEmpty(j, "imageText", v.image_text);
  j["updatedAt"] = v.updated_at;
}

base::Result<RegistrationInfo> NewRegistrationInfo(const Registration& registration) {
  const Context& context = registration.GetContext();
  const msg::Manifest& manifest = context.manifest;
  const RegistrationState state = registration.State();

  RegistrationInfo info;
  info.is_registered = state.IsRegistered();
  info.organization_name = state.organization.name;
  info.url = cryptography::GenerateRegistrationUrl(
      manifest.serial, context.identity_keys->PublicKey(), manifest.deep_link_domain,
      manifest.side == "server", manifest.side == "client");
  CV_ASSIGN_OR_RETURN(info.image_png, NewRegistrationImage(info.url, kQrMimeTypePNG, 0));
  CV_ASSIGN_OR_RETURN(info.image_text, NewRegistrationImage(info.url, kQrMimeTypeText, 0));
  info.updated_at = state.updated_at;
  return info;
}

}  // namespace cv::runshared
