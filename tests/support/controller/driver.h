// Drives tests/support/controller/controller.py from C++ tests and the demo: starts it (also
// inside a lab namespace), collects its events, sends commands and stops it.
//
//   auto controller = TestController::Start({.cert = ..., .key = ..., .client_ca = ...});
//   (*controller)->Send("register node-1");
//   auto accept = (*controller)->Await("accept");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace cv::testcontroller {

struct ControllerOptions {
  std::string listen = "127.0.0.1:0";
  std::string cert;       // the server certificate chain (PEM)
  std::string key;        // its key
  std::string client_ca;  // the roots that client certificates must chain to
  std::string scenario;   // a scenario file, or empty
  std::string netns;      // a namespace to run in, or empty
};

// A CA ("ca.pem", "ca.key") and a server certificate it signed ("server.pem", "server.key") for
// the given subjectAltName ("DNS:localhost,IP:127.0.0.1"), written into dir with openssl.
base::Error MakeServerCertificates(const std::string& dir, const std::string& subject_alt_name);

class TestController {
 public:
  static base::Result<std::unique_ptr<TestController>> Start(const ControllerOptions& options);
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  std::uint16_t port() const { return port_; }
  // One command line.
  void Send(const std::string& command);
  // The first event from index `from` on (all events count from 0) that matches, with its
  // index in "index"; an error when none came within limit (a bound against hanging, not a
  // measured time).
  base::Result<base::Json> Await(const std::function<bool(const base::Json&)>& match,
                                 std::size_t from = 0,
                                 std::chrono::seconds limit = std::chrono::seconds(120));
  // The first event named `event` from index `from` on whose "text" contains `text`.
  base::Result<base::Json> Await(const std::string& event, std::size_t from = 0,
                                 const std::string& text = "");
  std::vector<base::Json> Events() const;
  std::size_t EventCount() const;

 private:
  TestController() = default;
  void ReadEvents();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<base::Json> events_;
  bool ended_ = false;
};

}  // namespace cv::testcontroller
