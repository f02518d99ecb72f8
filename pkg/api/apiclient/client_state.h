// The state one client shares with its calls, stream readers and sign-in: the endpoint, the
// transport and the token pair. Private to the package.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/time.h"

namespace cv::apiclient {

class Transport;

struct ClientState {
  std::string socket_url;  // the candidate text that passed the probe
  std::string scheme;      // "unix", "http", "https" or another (fails at dial)
  std::string host_text;   // host and port as written
  std::string req_url;     // the request base URL
  std::shared_ptr<Transport> transport;
  std::shared_ptr<base::TimeSource> clock;

  std::mutex token_mu;  // tokenMu: over the three fields below, never held across a request
  std::string access_token;
  std::string refresh_token;
  base::Time access_expiry;  // zero: unknown
};

}  // namespace cv::apiclient
