// The parameter records of the uplink notifications and of the controller method
// "SupportDiagnostics", with the product and organization records that "Welcome" carries (both
// also kept in the registration record "reg.json"). Every "v" the node sends is
// kParamsVersion. JSON conventions: pkg/msg/conventions.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "pkg/msg/conventions.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request.h"
#include "pkg/msg/status.h"

namespace cv::msg {

inline constexpr std::string_view kParamsVersion = "1.0";

// How an uplink connection is used: a registration check only, or the full session.
using ConnectionMode = std::string;
inline constexpr std::string_view kConnectionModeRegistrationCheck = "registrationCheck";
inline constexpr std::string_view kConnectionModeFull = "full";

using ProductCapability = std::string;
using NodeRole = std::string;

struct Product {
  std::string vendor_id;                         // "vendorId" (required)
  std::string product_id;                        // "productId" (required)
  std::string model;                             // "model" (required)
  std::string hardware;                          // "hardware", omitted when empty
  NullableList<ProductCapability> capabilities;  // "capabilities", null when none were named
  NodeRole role;                                 // "role" (required)

  // The required fields are not empty; the error names each one that is.
  base::Error Validate() const;

  friend bool operator==(const Product&, const Product&) = default;
};

struct Organization {
  std::string id;    // "id" (required)
  std::string name;  // "name" (required)

  base::Error Validate() const;

  friend bool operator==(const Organization&, const Organization&) = default;
};

// "ClientHello", node to controller.
struct ClientHelloParams {
  std::string version;             // "v"
  std::string serial;              // "nodeId": the node serial
  std::string model;               // "model", from the node manifest
  ConnectionMode connection_mode;  // "connectionMode", omitted when empty

  friend bool operator==(const ClientHelloParams&, const ClientHelloParams&) = default;
};

// "Welcome", controller to node.
struct WelcomeParams {
  std::string version;            // "v"
  std::string organization_id;    // "organizationId"
  std::string organization_name;  // "organizationName"
  std::string enc_admin_key;      // "encAdminKey": the administrator key encrypted for this node
  Product product;                // "product"

  friend bool operator==(const WelcomeParams&, const WelcomeParams&) = default;
};

// "Request", controller to node.
struct RequestParams {
  std::string version;  // "v"
  Request properties;   // "properties"

  friend bool operator==(const RequestParams&, const RequestParams&) = default;
};

// "Report", node to controller.
struct ReportParams {
  std::string version;  // "v"
  Report properties;    // "properties"

  friend bool operator==(const ReportParams&, const ReportParams&) = default;
};

// "Status", node to controller.
struct StatusParams {
  std::string version;      // "v"
  std::uint64_t index = 0;  // "i": the status count of the connection
  Status properties;        // "properties"

  friend bool operator==(const StatusParams&, const StatusParams&) = default;
};

// "Unregister", node to controller.
struct UnregisterParams {
  std::string version;  // "v"

  friend bool operator==(const UnregisterParams&, const UnregisterParams&) = default;
};

// The parameters of the controller method "SupportDiagnostics".
struct SupportDiagnosticsParams {
  std::string version;         // "v"
  std::string id;              // "id"
  std::string title;           // "title", omitted when empty
  std::string customer_email;  // "customerEmail", omitted when empty
  std::string text;            // "text", omitted when empty
  std::string generated_at;    // "generatedAt": UTC, RFC 3339 with up to nine fraction digits
  base::Base64Bytes report;    // "report", standard Base64

  friend bool operator==(const SupportDiagnosticsParams&,
                         const SupportDiagnosticsParams&) = default;
};

struct SupportDiagnosticsResult {
  std::string id;       // "id"
  std::string sent_at;  // "sentAt"

  friend bool operator==(const SupportDiagnosticsResult&,
                         const SupportDiagnosticsResult&) = default;
};

void to_json(base::Json& j, const Product& v);
void from_json(const base::Json& j, Product& v);
void to_json(base::Json& j, const Organization& v);
void from_json(const base::Json& j, Organization& v);
void to_json(base::Json& j, const ClientHelloParams& v);
void from_json(const base::Json& j, ClientHelloParams& v);
void to_json(base::Json& j, const WelcomeParams& v);
void from_json(const base::Json& j, WelcomeParams& v);
void to_json(base::Json& j, const RequestParams& v);
void from_json(const base::Json& j, RequestParams& v);
void to_json(base::Json& j, const ReportParams& v);
void from_json(const base::Json& j, ReportParams& v);
void to_json(base::Json& j, const StatusParams& v);
void from_json(const base::Json& j, StatusParams& v);
void to_json(base::Json& j, const UnregisterParams& v);
void from_json(const base::Json& j, UnregisterParams& v);
void to_json(base::Json& j, const SupportDiagnosticsParams& v);
void from_json(const base::Json& j, SupportDiagnosticsParams& v);
void to_json(base::Json& j, const SupportDiagnosticsResult& v);
void from_json(const base::Json& j, SupportDiagnosticsResult& v);

}  // namespace cv::msg
