#include "pkg/noderpc/noderpc.h"

#include <cstddef>

#include "base/strings.h"

namespace cv::noderpc {
namespace {

using base::Json;

constexpr std::size_t kMaxMethodLength = 128;

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// A text member; null leaves it empty.
base::Error ReadText(const Json& value, std::string_view key, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return base::Errorf("field {}: type must be string, but is {}", base::Quote(key),
                        value.type_name());
  }
  out = value.get<std::string>();
  return {};
}

// Step 1: the one value as a RequestParams, refusing undeclared keys.
base::Error ReadStrict(const Json& value, RequestParams& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return base::Errorf("type must be object, but is {}", value.type_name());
  }
  for (const auto& [key, member] : value.items()) {
    if (key == "v") {
      CV_RETURN_IF_ERROR(ReadText(member, key, out.version));
    } else if (key == "srcNodeId") {
      CV_RETURN_IF_ERROR(ReadText(member, key, out.src_node_id));
    } else if (key == "dstNodeId") {
      CV_RETURN_IF_ERROR(ReadText(member, key, out.dst_node_id));
    } else if (key == "method") {
      CV_RETURN_IF_ERROR(ReadText(member, key, out.method));
    } else if (key == "params") {
      out.params = member;
    } else {
      return base::Errorf("unknown field {}", base::Quote(key));
    }
  }
  return {};
}

// Step 2: nothing but white space may follow the value, which ends at pos.
base::Error EnsureJSONEnd(std::string_view raw, std::size_t pos) {
  if (raw.find_first_not_of(" \t\n\r\v\f", pos) == std::string_view::npos) return {};
  base::Result<Json> extra = base::ParseValueAt(raw, pos);
  if (!extra.ok()) return base::Errorf("decoding node RPC request trailer: {}", extra.error());
  return base::Error::New("node RPC request contains multiple JSON values");
}

bool IsReservedMethod(std::string_view method) {
  return method == kMethodNodeRPC || method == kMethodNodeRPCRequest;
}

}  // namespace

bool ValidMethod(std::string_view name) {
  if (name.empty() || name.size() > kMaxMethodLength || !IsASCIILetter(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!IsASCIILetter(c) && !IsASCIIDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool ValidPeerMethod(std::string_view name) { return ValidMethod(name) && !IsReservedMethod(name); }

base::Result<RequestParams> DecodeRequest(std::string_view raw) {
  std::size_t end = 0;
  base::Result<Json> value = base::ParseValueAt(raw, end);
  if (!value.ok()) return base::Errorf("decoding node RPC request: {}", value.error());
  RequestParams request;
  if (base::Error err = ReadStrict(*value, request)) {
    return base::Errorf("decoding node RPC request: {}", err);
  }
  CV_RETURN_IF_ERROR(EnsureJSONEnd(raw, end));
  bool valid = request.version == kVersion && !request.src_node_id.empty() &&
               !request.dst_node_id.empty() && ValidPeerMethod(request.method) &&
               request.params.has_value();
  if (!valid) return base::Error::New("invalid node RPC request");
  return request;
}

void to_json(Json& j, const CallParams& v) {
  j = Json::object();
  j["v"] = v.version;
  j["dstNodeId"] = v.dst_node_id;
  j["method"] = v.method;
  j["params"] = v.params.value_or(nullptr);
}

}  // namespace cv::noderpc
