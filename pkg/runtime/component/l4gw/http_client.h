// HttpClient: the gateway's own HTTP client. One request at a time, each within a fixed limit,
// over HTTP or HTTPS (the system's default trust store, the host name checked), with no proxy
// and no retries. Cookies that the gateway sets are kept for the client's life and sent back.
// Blocking: call it from the component's loop, never from an executor thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace cv::component::l4gw {

struct HttpReply {
  unsigned status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(base::Duration limit) : limit_(limit) {}

  // A failure is a transport error: "<method> <url>: <cause>", the cause
  // "timed out after <limit>" when no reply came in time.
  base::Result<HttpReply> Do(std::string_view method, const std::string& url,
                             const HttpHeaders& headers, std::string body);

 private:
  void KeepCookies(const std::vector<std::string>& set_cookies);
  std::string CookieHeader() const;

  const base::Duration limit_;
  std::map<std::string, std::string> cookies_;  // name to value
};

}  // namespace cv::component::l4gw
