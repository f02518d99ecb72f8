#include "pkg/runtime/runshared/registration_info.h"

#include "base/json_fields.h"
#include "pkg/cryptography/registration.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/registration.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<RegistrationInfo> auto& r) {
  v.Field("isRegistered", r.is_registered);
  v.OmitEmpty("organizationName", r.organization_name);
  v.OmitEmpty("url", r.url);
  v.Optional("imagePng", r.image_png);
  v.Optional("imageText", r.image_text);
  v.Field("updatedAt", r.updated_at);
}

}  // namespace

CV_DEFINE_JSON(RegistrationInfo)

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
