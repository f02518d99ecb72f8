// The inventory's typed error: a stable code word that callers and peers branch on, whether a
// retry may help, and in-process detail (message and cause) that never reaches JSON. Find it in
// a returned error's chain with err.As<networkinventory::Error>().
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cv::networkinventory {

using ErrorCode = std::string;
inline constexpr std::string_view kErrorCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kErrorCodeUnauthenticated = "unauthenticated";
inline constexpr std::string_view kErrorCodeForbidden = "forbidden";
inline constexpr std::string_view kErrorCodeProfileNotUp = "profile_not_up";
inline constexpr std::string_view kErrorCodeTargetNotFound = "target_not_found";
inline constexpr std::string_view kErrorCodeTargetInactive = "target_inactive";
inline constexpr std::string_view kErrorCodeInventoryDisabled = "inventory_disabled";
inline constexpr std::string_view kErrorCodeInventoryUnsupported = "inventory_unsupported";
inline constexpr std::string_view kErrorCodeResponseTooLarge = "response_too_large";
inline constexpr std::string_view kErrorCodeDestinationOffline = "destination_offline";
inline constexpr std::string_view kErrorCodeThrottled = "throttled";
inline constexpr std::string_view kErrorCodeTimeout = "timeout";
inline constexpr std::string_view kErrorCodeInternal = "internal";

class Error final : public base::ErrorPayload {
 public:
  Error() = default;
  Error(ErrorCode code, bool retryable, std::string message = {}, base::Error cause = {});

  const ErrorCode& code() const { return code_; }
  bool retryable() const { return retryable_; }
  // The detail as given; Message() is what the error reads as.
  const std::string& message() const { return message_; }
  const base::Error& cause() const { return cause_; }

  // The message when there is one, else the cause's text, else the code.
  std::string Message() const override;
  // The cause, so that callers see through the inventory error.
  std::span<const base::Error> Causes() const override;

 private:
  ErrorCode code_;
  bool retryable_ = false;
  std::string message_;
  base::Error cause_;
};

// The inventory error as an error value.
base::Error NewError(ErrorCode code, bool retryable, std::string message = {},
                     base::Error cause = {});

// {"code": ..., "retryable": ...}: message and cause stay in the process.
void to_json(nlohmann::ordered_json& json, const Error& error);
void from_json(const nlohmann::ordered_json& json, Error& error);

}  // namespace cv::networkinventory
