#include "pkg/runtime/runshared/registration_state.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/base64.h"
#include "base/json_fields.h"

namespace cv::runshared {
namespace {

// The "adminKey" field, which reads leniently: a text that decodes to fewer than 32 bytes is the
// all-zero key, bytes beyond 32 are ignored. K is std::optional<cryptography::Key>, const for
// writing.
template <class K>
struct AdminKeyField {
  K& key;
};
template <class K>
AdminKeyField(K&) -> AdminKeyField<K>;

void to_json(base::Json& j, const AdminKeyField<const std::optional<cryptography::Key>>& field) {
  j = field.key ? base::Json(*field.key) : base::Json();
}

void from_json(const base::Json& j, AdminKeyField<std::optional<cryptography::Key>>& field) {
  if (j.is_null()) {
    field.key.reset();
    return;
  }
  base::Result<base::Bytes> bytes = base::Base64Decode(j.get<std::string>());
  if (!bytes.ok()) throw std::runtime_error(bytes.error().Message());
  cryptography::KeyBytes key{};
  if (bytes->size() >= key.size()) std::copy_n(bytes->begin(), key.size(), key.begin());
  field.key = cryptography::Key(key);
}

template <class V>
void Fields(V& v, base::RecordOf<RegistrationState> auto& r) {
  v.Required("product", r.product);
  v.Required("organization", r.organization);
  AdminKeyField admin_key{r.admin_key};
  v.Field("adminKey", admin_key);
  v.Field("updatedAt", r.updated_at);
  v.Field("defaultUp", r.default_up);
}

}  // namespace

bool RegistrationState::IsRegistered() const {
  return !product.vendor_id.empty() && !product.product_id.empty() && !organization.id.empty() &&
         admin_key && admin_key->Valid();
}

base::Error RegistrationState::Validate() const {
  if (base::Error err = product.Validate()) return err;
  return organization.Validate();
}

CV_DEFINE_JSON(RegistrationState)

}  // namespace cv::runshared
