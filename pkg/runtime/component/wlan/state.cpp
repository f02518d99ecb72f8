#include "pkg/runtime/component/wlan/state.h"

#include <string>
#include <vector>

#include "base/json_fields.h"

namespace cv::component::wlan {

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.Field("ssid", r.ssid);
  v.Field("countryCode", r.country_code);
  v.Field("encWpaPsk", r.enc_wpa_psk);
  // The decrypted pass phrase is never stored.
  std::string wpa_psk;
  v.Field("wpaPsk", wpa_psk);
  v.OmitEmpty("activationMode", r.activation_mode);
  v.Field("ownerEmail", r.owner_email);
  v.OmitEmpty("ownerPublicKeys", r.owner_public_keys);
  v.Field("ownerEncWpaPsk", r.owner_enc_wpa_psk);
  v.OmitEmpty("isApplied", r.is_applied);
}
CV_DEFINE_JSON(State)

std::vector<std::string> State::OwnerKeys() const {
  if (!owner_public_keys.empty() || !owner_enc_wpa_psk) return owner_public_keys;
  std::vector<std::string> keys;
  for (const msg::OwnerEncWPAPSK& copy : *owner_enc_wpa_psk) keys.push_back(copy.public_key);
  return keys;
}

}  // namespace cv::component::wlan
