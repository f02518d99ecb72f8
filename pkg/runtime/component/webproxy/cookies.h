// The cookie texts the web proxy reads and writes.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "pkg/api/http_types.h"

namespace cv::component::webproxy {

inline constexpr std::string_view kTokenCookie = "cv_ingress_token";

// The value of the first cookie called name in the request's "Cookie" headers; empty for none.
std::string FirstCookie(const api::Headers& headers, std::string_view name);

// A "Cookie" header value without the cookies called name; empty when none is left.
std::string CookieHeaderWithout(std::string_view header, std::string_view name);

struct CookieSpec {
  std::string value;
  std::string domain;  // none when empty
  base::Time expires;
  bool secure = false;
};

// The "Set-Cookie" value of the token cookie: Path "/", Domain, Expires, HttpOnly, Secure when
// asked, SameSite=Lax.
std::string TokenSetCookie(const CookieSpec& spec);

// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(base::Time t);

}  // namespace cv::component::webproxy
