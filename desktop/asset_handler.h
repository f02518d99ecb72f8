// The window's request handler: every request of the web view (scheme and host "corvanet")
// is answered from the agent. While the agent cannot be reached: the unavailable page; an index:
// the agent's page with a fresh boot code in its fragment (none on a plain-http agent, which has
// no sign-in); anything else: the agent's answer, streamed, with the agent's Host and the
// window's Origin. A refused boot-code redemption is repaired by signing in afresh. Runs off the
// window's thread; blocks until the answer has been written or out refuses more.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "desktop/app.h"

namespace cv::desktop {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct UIRequest {
  std::string method;
  std::string origin;  // the window origin the request came from ("corvanet://corvanet")
  std::string path;    // decoded
  std::string query;   // without "?"
  Headers headers;
  std::string body;
};

// Where the answer goes; Write and End may be refused (false) once the page has gone.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual bool Head(int status, const Headers& headers) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  virtual void End() = 0;
};

void ServeUIRequest(App& app, const UIRequest& request, Responder& out);

}  // namespace cv::desktop
