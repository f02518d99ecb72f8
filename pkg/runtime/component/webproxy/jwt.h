// The web proxy's sign-in token: a JSON Web Token in compact form (RFC 7519) signed with
// HMAC-SHA-256 under the proxy's key. Written here rather than taken from a library: only the
// few rules below apply, and every one of them is checked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace cv::component::webproxy {

// The header {"alg":"HS256","typ":"JWT"} and the claims {"exp": expiry in Unix seconds,
// "usr": user}, signed under key.
std::string SignToken(std::string_view user, base::Time expiry, std::span<const std::uint8_t> key);

// No error when token is three base64url parts whose header names HS256, HS384 or HS512
// ("unexpected signing method" otherwise), whose signature under key matches (compared in
// constant time), whose claims hold a numeric "exp" after now, and whose "nbf", when present,
// is not after now.
base::Error VerifyToken(std::string_view token, std::span<const std::uint8_t> key, base::Time now);

}  // namespace cv::component::webproxy
