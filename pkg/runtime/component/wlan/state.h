// State: what the WLAN component persists in "wlan.json": the controller's wireless settings
// (the pass phrase only as sent, sealed for the organization), the node's owner and the pass
// phrase sealed for each owner key, and whether the settings were applied.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/msg/conventions.h"
#include "pkg/msg/report.h"

namespace cv::component::wlan {

struct State {
  std::string ssid;                            // "ssid"
  std::string country_code;                    // "countryCode"
  std::string enc_wpa_psk;                     // "encWpaPsk"
  std::string activation_mode;                 // "activationMode", omitted when empty
  std::string owner_email;                     // "ownerEmail"
  std::vector<std::string> owner_public_keys;  // "ownerPublicKeys", omitted when empty
  msg::NullableList<msg::OwnerEncWPAPSK> owner_enc_wpa_psk;  // "ownerEncWpaPsk", null when none
  bool is_applied = false;                                   // "isApplied", omitted when false
  // "wpaPsk" is written empty and ignored when read.

  // ownerPublicKeys, or the key of each owner copy when there are none.
  std::vector<std::string> OwnerKeys() const;

  friend bool operator==(const State&, const State&) = default;
};
void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

}  // namespace cv::component::wlan
