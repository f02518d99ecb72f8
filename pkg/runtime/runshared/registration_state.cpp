#include "pkg/runtime/runshared/registration_state.h"

#include <algorithm>
#include <string>

#include "base/base64.h"

namespace cv::runshared {

bool RegistrationState::IsRegistered() const {
  return !product.vendor_id.empty() && !product.product_id.empty() && !organization.id.empty() &&
         admin_key && admin_key->Valid();
}

base::Error RegistrationState::Validate() const {
  if (base::Error err = product.Validate()) return err;
  return organization.Validate();
}

void to_json(base::Json& j, const RegistrationState& v) {
  j = base::Json::object();
  j["product"] = v.product;
  j["organization"] = v.organization;
  j["adminKey"] = v.admin_key ? base::Json(v.admin_key->MarshalText()) : base::Json();
  j["updatedAt"] = v.updated_at;
  j["defaultUp"] = v.default_up;
}

void from_json(const base::Json& j, RegistrationState& v) {
  v = {};
  v.product = j.at("product").get<msg::Product>();
  v.organization = j.at("organization").get<msg::Organization>();
  if (auto it = j.find("adminKey"); it != j.end() && !it->is_null()) {
    base::Result<base::Bytes> bytes = base::Base64Decode(it->get<std::string>());
    if (!bytes.ok()) {
      throw base::Json::type_error::create(302, "adminKey: " + bytes.error().Message(), &*it);
    }
    cryptography::KeyBytes key{};
    if (bytes->size() >= key.size()) std::copy_n(bytes->begin(), key.size(), key.begin());
    v.admin_key = cryptography::Key(key);
  }
  if (auto it = j.find("updatedAt"); it != j.end()) v.updated_at = it->get<base::Time>();
  if (auto it = j.find("defaultUp"); it != j.end()) v.default_up = it->get<bool>();
}

}  // namespace cv::runshared
