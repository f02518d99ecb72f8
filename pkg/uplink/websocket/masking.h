// Message bodies as the log shows them: every member whose name (in any case) contains
// "password", "psk", "secret", "token" or "privatekey", or ends in "adminkey", has its value
// replaced by a mask, at any depth. The message that is sent or handled is never changed.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace cv::websocket {

inline constexpr std::string_view kSecretMask = "********";

bool IsSecretMemberName(std::string_view name);

// A copy of value with the secret members masked.
base::Json MaskSecrets(const base::Json& value);

// The text of a message with its secrets masked; text that is not JSON becomes a note of its
// length, since it may hold anything.
std::string MaskedBody(std::string_view text);

}  // namespace cv::websocket
