// RPCError: the in-process error of a controller or node-to-node call. It carries the JSON-RPC
// code put on the wire, a stable code word that callers branch on, a message and whether the
// caller may try again. It travels as a base::Error (ToError); callers find it in a returned
// error's chain with As<RPCError>(). The row constructors below pair each code word with its
// JSON-RPC code and retry flag once for the whole system.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace cv::uplink {

// JSON-RPC codes.
inline constexpr int kJSONRPCServerError = -32000;
inline constexpr int kJSONRPCInvalidRequest = -32600;
inline constexpr int kJSONRPCMethodNotFound = -32601;
inline constexpr int kJSONRPCInvalidParams = -32602;

// Code words.
inline constexpr std::string_view kCodeDestinationOffline = "destination_offline";
inline constexpr std::string_view kCodeInternal = "internal";
inline constexpr std::string_view kCodeThrottled = "throttled";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeMethodNotFound = "method_not_found";

struct RPCError final : base::ErrorPayload {
  int json_rpc_code = 0;
  std::string code;
  std::string message;
  bool retryable = false;

  RPCError() = default;
  RPCError(int json_rpc_code, std::string code, bool retryable, std::string message)
      : json_rpc_code(json_rpc_code),
        code(std::move(code)),
        message(std::move(message)),
        retryable(retryable) {}

  // The message, or the code word when the message is empty.
  std::string Message() const override;

  friend bool operator==(const RPCError& a, const RPCError& b) {
    return a.json_rpc_code == b.json_rpc_code && a.code == b.code && a.message == b.message &&
           a.retryable == b.retryable;
  }
};

RPCError NewRPCError(int json_rpc_code, std::string code, bool retryable, std::string message);

// The formatted message, followed by ": " and the cause's text when there is a cause.
template <class... Args>
RPCError WrapRPCError(int json_rpc_code, std::string code, bool retryable, const base::Error& cause,
                      fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (cause) message += ": " + cause.Message();
  return RPCError(json_rpc_code, std::move(code), retryable, std::move(message));
}

// The error value that carries err.
base::Error ToError(RPCError err);

// The kinds of failure the component framework, the runtime and the uplink report: -32000 and
// retryable for the first four, not retryable for the rest.
RPCError DestinationOfflineError(std::string message);
RPCError InternalError(std::string message);
RPCError ThrottledError(std::string message);
RPCError TimeoutError(std::string message);
// -32600: "JSON-RPC request ID must be a UUID".
RPCError InvalidRequestIDError();
// -32601.
RPCError MethodNotFoundError(std::string message);
// -32602 with the code word "invalid_request".
RPCError InvalidParamsError(std::string message);

}  // namespace cv::uplink
