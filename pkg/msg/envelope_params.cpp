#include "pkg/msg/envelope_params.h"

#include "base/json_fields.h"
#include "pkg/msg/validation.h"

namespace cv::msg {
namespace {

using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<Product> auto& r) {
  v.Field("vendorId", r.vendor_id);
  v.Field("productId", r.product_id);
  v.Field("model", r.model);
  v.OmitEmpty("hardware", r.hardware);
  v.Field("capabilities", r.capabilities);
  v.Field("role", r.role);
}

template <class V>
void Fields(V& v, RecordOf<Organization> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
}

template <class V>
void Fields(V& v, RecordOf<ClientHelloParams> auto& r) {
  v.Field("v", r.version);
  v.Field("nodeId", r.serial);
  v.Field("model", r.model);
  v.OmitEmpty("connectionMode", r.connection_mode);
}

template <class V>
void Fields(V& v, RecordOf<WelcomeParams> auto& r) {
  v.Field("v", r.version);
  v.Field("organizationId", r.organization_id);
  v.Field("organizationName", r.organization_name);
  v.Field("encAdminKey", r.enc_admin_key);
  v.Field("product", r.product);
}

template <class V>
void Fields(V& v, RecordOf<RequestParams> auto& r) {
  v.Field("v", r.version);
  v.Field("properties", r.properties);
}

template <class V>
void Fields(V& v, RecordOf<ReportParams> auto& r) {
  v.Field("v", r.version);
  v.Field("properties", r.properties);
}

template <class V>
void Fields(V& v, RecordOf<StatusParams> auto& r) {
  v.Field("v", r.version);
  v.Field("i", r.index);
  v.Field("properties", r.properties);
}

template <class V>
void Fields(V& v, RecordOf<UnregisterParams> auto& r) {
  v.Field("v", r.version);
}

template <class V>
void Fields(V& v, RecordOf<SupportDiagnosticsParams> auto& r) {
  v.Field("v", r.version);
  v.Field("id", r.id);
  v.OmitEmpty("title", r.title);
  v.OmitEmpty("customerEmail", r.customer_email);
  v.OmitEmpty("text", r.text);
  v.Field("generatedAt", r.generated_at);
  v.Field("report", r.report);
}

template <class V>
void Fields(V& v, RecordOf<SupportDiagnosticsResult> auto& r) {
  v.Field("id", r.id);
  v.Field("sentAt", r.sent_at);
}

}  // namespace

base::Error Product::Validate() const {
  return internal::CheckRequired("Product", {{"VendorId", !vendor_id.empty()},
                                             {"ProductId", !product_id.empty()},
                                             {"Model", !model.empty()},
                                             {"Role", !role.empty()}});
}

base::Error Organization::Validate() const {
  return internal::CheckRequired("Organization", {{"Id", !id.empty()}, {"Name", !name.empty()}});
}

CV_DEFINE_JSON(Product)
CV_DEFINE_JSON(Organization)
CV_DEFINE_JSON(ClientHelloParams)
CV_DEFINE_JSON(WelcomeParams)
CV_DEFINE_JSON(RequestParams)
CV_DEFINE_JSON(ReportParams)
CV_DEFINE_JSON(StatusParams)
CV_DEFINE_JSON(UnregisterParams)
CV_DEFINE_JSON(SupportDiagnosticsParams)
CV_DEFINE_JSON(SupportDiagnosticsResult)

}  // namespace cv::msg
