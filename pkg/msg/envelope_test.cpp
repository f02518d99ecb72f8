#include "pkg/msg/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/msg/envelope_params.h"
#include "pkg/msg/msg_testing.h"

namespace cv::msg {
namespace {

using testing::Compact;
using testing::DecodeText;
using testing::RoundTrip;

TEST(EnvelopeTest, RoundTrips) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"call", R"({"jsonrpc":"2.0","id":"7c9e","method":"NodeRPC","params":{"v":"1.0"}})",
       R"({"jsonrpc":"2.0","id":"7c9e","method":"NodeRPC","params":{"v":"1.0"}})"},
      {"error reply has no result and no data",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32601,"message":"no such method"}})",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32601,"message":"no such method"}})"},
      {"error data only when set",
       R"({"jsonrpc":"2.0","id":"1",)"
       R"("error":{"code":-32000,"message":"m","data":{"code":"timeout"}}})",
       R"({"jsonrpc":"2.0","id":"1",)"
       R"("error":{"code":-32000,"message":"m","data":{"code":"timeout"}}})"},
      {"null result is a result", R"({"jsonrpc":"2.0","id":"1","result":null})",
       R"({"jsonrpc":"2.0","id":"1","result":null})"},
      {"notification without id", R"({"jsonrpc":"2.0","method":"Wait"})",
       R"({"jsonrpc":"2.0","method":"Wait"})"},
      {"empty id and method are omitted", R"({"jsonrpc":"2.0","id":"","method":""})",
       R"({"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip<RPCEnvelope>(c.input), Compact(c.want));
  }
}

TEST(EnvelopeTest, NotificationAlwaysCarriesParams) {
  EXPECT_EQ(RoundTrip<RpcNotification>(R"({"jsonrpc":"2.0","method":"Wait","id":"x"})"),
            R"({"jsonrpc":"2.0","method":"Wait","params":null})");
  RpcNotification welcome = DecodeText<RpcNotification>(
      R"({"jsonrpc":"2.0","method":"Welcome","params":{"v":"1.0","organizationId":"o1"}})");
  EXPECT_EQ(welcome.params_data.at("organizationId"), "o1");
}

TEST(EnvelopeParamsTest, RoundTrips) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"welcome",
       R"({"v":"1.0","organizationId":"o1","organizationName":"Org","encAdminKey":"enc",)"
       R"("product":{"vendorId":"v","productId":"p","model":"m","hardware":"hw",)"
       R"("capabilities":["wlan"],"role":"gateway"}})",
       R"({"v":"1.0","organizationId":"o1","organizationName":"Org","encAdminKey":"enc",)"
       R"("product":{"vendorId":"v","productId":"p","model":"m","hardware":"hw",)"
       R"("capabilities":["wlan"],"role":"gateway"}})"},
      {"welcome whose product names no capabilities",
       R"({"v":"1.0","organizationId":"o1","organizationName":"","encAdminKey":"",)"
       R"("product":{"vendorId":"v","productId":"p","model":"m","role":"r"}})",
       R"({"v":"1.0","organizationId":"o1","organizationName":"","encAdminKey":"",)"
       R"("product":{"vendorId":"v","productId":"p","model":"m","capabilities":null,"role":"r"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip<WelcomeParams>(c.input), Compact(c.want));
  }
}

TEST(EnvelopeParamsTest, NodeSideParamsEncodeAsSent) {
  ClientHelloParams hello{std::string(kParamsVersion), "node-a", "edge-1", ""};
  EXPECT_EQ(base::Json(hello).dump(), R"({"v":"1.0","nodeId":"node-a","model":"edge-1"})");
  hello.connection_mode = kConnectionModeRegistrationCheck;
  EXPECT_EQ(
      base::Json(hello).dump(),
      R"({"v":"1.0","nodeId":"node-a","model":"edge-1","connectionMode":"registrationCheck"})");

  EXPECT_EQ(base::Json(ReportParams{std::string(kParamsVersion), {}}).dump(),
            R"({"v":"1.0","properties":{}})");
  EXPECT_EQ(base::Json(StatusParams{std::string(kParamsVersion), 2, {}}).dump(),
            R"({"v":"1.0","i":2,"properties":{}})");
  EXPECT_EQ(base::Json(UnregisterParams{std::string(kParamsVersion)}).dump(), R"({"v":"1.0"})");

  SupportDiagnosticsParams support;
  support.version = kParamsVersion;
  support.id = "r-1";
  support.generated_at = "2024-05-01T08:00:00.123Z";
  support.report.bytes = {'r', 'e', 'p', 'o', 'r', 't'};
  EXPECT_EQ(
      base::Json(support).dump(),
      R"({"v":"1.0","id":"r-1","generatedAt":"2024-05-01T08:00:00.123Z","report":"cmVwb3J0"})");
  EXPECT_EQ(RoundTrip<SupportDiagnosticsResult>(R"({"id":"r-1","sentAt":"now","extra":1})"),
            R"({"id":"r-1","sentAt":"now"})");
}

TEST(EnvelopeParamsTest, RequestParamsCarryTheRequest) {
  RequestParams params = DecodeText<RequestParams>(
      R"({"v":"1.0","properties":{"ingress":{"domainName":"in.example.com"}}})");
  ASSERT_TRUE(params.properties.ingress.has_value());
  EXPECT_EQ(params.properties.ingress->domain_name, "in.example.com");
  EXPECT_FALSE(params.properties.security.has_value());
}

TEST(EnvelopeParamsTest, RequiredFieldsOfProductAndOrganization) {
  Product product{"v", "p", "m", "", std::nullopt, "r"};
  EXPECT_TRUE(product.Validate().ok());
  product.vendor_id.clear();
  product.role.clear();
  EXPECT_EQ(product.Validate().Message(),
            "Key: 'Product.VendorId' Error:Field validation for 'VendorId' failed on the "
            "'required' tag\n"
            "Key: 'Product.Role' Error:Field validation for 'Role' failed on the 'required' tag");

  EXPECT_TRUE((Organization{"o1", "Org"}).Validate().ok());
  EXPECT_EQ((Organization{"o1", ""}).Validate().Message(),
            "Key: 'Organization.Name' Error:Field validation for 'Name' failed on the "
            "'required' tag");
}

}  // namespace
}  // namespace cv::msg
