// Drives tests/support/l4gw/gateway.py from C++ tests: starts it on a free loopback port, sends
// its commands and collects the requests it received.
//
//   auto gateway = TestGateway::Start();
//   (*gateway)->Send("uptime 50");
//   std::vector<base::Json> requests = (*gateway)->Requests();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace cv::testl4gw {

class TestGateway {
 public:
  static base::Result<std::unique_ptr<TestGateway>> Start();
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  std::uint16_t port() const { return port_; }
  std::string BaseURL() const;
  // One command; returns once the gateway has taken it.
  void Send(const std::string& command);
  // The requests received since the last call, each {"method", "path", "apiKey", "cookie",
  // "body"}. Complete for every request that has had its answer.
  std::vector<base::Json> Requests();

 private:
  TestGateway() = default;
  // The next line of output parsed; null at the end.
  base::Json ReadLine();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;  // read past the last line
  std::vector<base::Json> requests_;
};

}  // namespace cv::testl4gw
