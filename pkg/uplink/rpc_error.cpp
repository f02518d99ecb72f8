#include "pkg/uplink/rpc_error.h"

#include <memory>

namespace cv::uplink {

std::string RPCError::Message() const { return message.empty() ? code : message; }

RPCError NewRPCError(int json_rpc_code, std::string code, bool retryable, std::string message) {
  return RPCError(json_rpc_code, std::move(code), retryable, std::move(message));
}

base::Error ToError(RPCError err) {
  return base::Error::From(std::make_shared<const RPCError>(std::move(err)));
}

RPCError DestinationOfflineError(std::string message) {
  return NewRPCError(kJSONRPCServerError, std::string(kCodeDestinationOffline), true,
                     std::move(message));
}

RPCError InternalError(std::string message) {
  return NewRPCError(kJSONRPCServerError, std::string(kCodeInternal), true, std::move(message));
}

RPCError ThrottledError(std::string message) {
  return NewRPCError(kJSONRPCServerError, std::string(kCodeThrottled), true, std::move(message));
}

RPCError TimeoutError(std::string message) {
  return NewRPCError(kJSONRPCServerError, std::string(kCodeTimeout), true, std::move(message));
}

RPCError InvalidRequestIDError() {
  return NewRPCError(kJSONRPCInvalidRequest, std::string(kCodeInvalidRequest), false,
                     "JSON-RPC request ID must be a UUID");
}

RPCError MethodNotFoundError(std::string message) {
  return NewRPCError(kJSONRPCMethodNotFound, std::string(kCodeMethodNotFound), false,
                     std::move(message));
}

RPCError InvalidParamsError(std::string message) {
  return NewRPCError(kJSONRPCInvalidParams, std::string(kCodeInvalidRequest), false,
                     std::move(message));
}

}  // namespace cv::uplink
