// Debian's coturn as a STUN-only server inside a lab namespace, on one address and port 3478.
// Start returns once it listens; the object ends it (TERM) and waits for its end.
//
//   auto stun = lab::Coturn::Start(*wan, "198.18.0.1");   // in a test: ASSERT_TRUE(stun.ok())
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tests/lab/netns.h"

namespace cv::lab {

class Coturn {
 public:
  static base::Result<std::unique_ptr<Coturn>> Start(const Netns& ns, std::string_view address);
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // Ends it now and waits until it has exited; nothing is left to do afterwards.
  base::Error Stop();

 private:
  Coturn(const Netns& ns, std::string pidfile) : ns_(ns), pidfile_(std::move(pidfile)) {}

  const Netns& ns_;
  std::string pidfile_;
  std::string pid_;
};

}  // namespace cv::lab
