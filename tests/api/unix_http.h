// A blocking HTTP/1.1 client on a unix socket for tests of the local API: one request per
// connection, the answer read to its end.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace cv::apitest {

struct HTTPAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, the last value of each
  std::string body;

  // The body as JSON; null when it is none.
  base::Json Json() const;
};

base::Result<HTTPAnswer> UnixHTTP(const std::string& socket_path, const std::string& method,
                                  const std::string& target, const std::string& body = {},
                                  const std::map<std::string, std::string>& headers = {});

}  // namespace cv::apitest
