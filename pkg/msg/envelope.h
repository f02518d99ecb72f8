// The JSON-RPC 2.0 frames of the controller uplink. Every received message is first read as an
// RPCEnvelope; one without "id" is a notification and is read again as an RpcNotification. Calls
// and replies stay envelopes. JSON conventions: pkg/msg/conventions.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "pkg/msg/conventions.h"

namespace cv::msg {

inline constexpr std::string_view kJSONRPCVersion = "2.0";

// The error object of the wire (the in-process error with code words is uplink::RPCError).
struct RPCError {
  std::int64_t code = 0;  // "code"
  std::string message;    // "message"
  RawMessage data;        // "data", omitted when absent

  friend bool operator==(const RPCError&, const RPCError&) = default;
};

struct RPCEnvelope {
  std::string version;            // "jsonrpc"
  std::string id;                 // "id", omitted when empty: calls and replies carry one
  std::string method;             // "method", omitted when empty
  RawMessage params;              // "params", omitted when absent
  RawMessage result;              // "result", omitted when absent (a null result is written)
  std::optional<RPCError> error;  // "error"

  friend bool operator==(const RPCEnvelope&, const RPCEnvelope&) = default;
};

struct RpcNotification {
  std::string version;     // "jsonrpc"
  std::string method;      // "method"
  base::Json params_data;  // "params", always written (null when there are none)

  friend bool operator==(const RpcNotification&, const RpcNotification&) = default;
};

void to_json(base::Json& j, const RPCError& v);
void from_json(const base::Json& j, RPCError& v);
void to_json(base::Json& j, const RPCEnvelope& v);
void from_json(const base::Json& j, RPCEnvelope& v);
void to_json(base::Json& j, const RpcNotification& v);
void from_json(const base::Json& j, RpcNotification& v);

}  // namespace cv::msg
