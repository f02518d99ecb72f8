// RegistrationState: the content of "reg.json", the node's registration with one organisation.
// It holds the organisation's administrator key, so the state store never logs it.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "pkg/cryptography/keys.h"
#include "pkg/msg/envelope_params.h"

namespace cv::runshared {

inline constexpr const char* kRegistrationStateFile = "reg.json";

struct RegistrationState {
  static constexpr bool kHoldsSecrets = true;

  msg::Product product;            // "product"
  msg::Organization organization;  // "organization"
  // "adminKey": null when absent, empty text for the all-zero key. A text that decodes to fewer
  // than 32 bytes reads as the all-zero key; bytes beyond 32 are ignored.
  std::optional<cryptography::Key> admin_key;
  base::Time updated_at;   // "updatedAt": the last registration change (UTC)
  bool default_up = true;  // "defaultUp": true only in the default state; nothing acts on it

  // Vendor id, product id, organisation id and a key that is not all zero.
  bool IsRegistered() const;
  // The product's and the organisation's required fields.
  base::Error Validate() const;
};

void to_json(base::Json& j, const RegistrationState& v);
void from_json(const base::Json& j, RegistrationState& v);

}  // namespace cv::runshared
