// The real API server on a unix socket of a fresh folder, over the fake profiles manager of a
// fixture, and a table runner for its routes: request in; status, code, message and the call
// the fake received out.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/json.h"
#include "pkg/api/server.h"
#include "pkg/system/system.h"
#include "tests/api/fake_profiles.h"
#include "tests/api/unix_http.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::apitest {

class RouteServer {
 public:
  // Fails the running test when the server does not start.
  explicit RouteServer(const base::Json& fixture, api::ServerLimits limits = {});
  // Stops the server and removes its folder.
  ~RouteServer();
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  HTTPAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = {},
                  const std::map<std::string, std::string>& headers = {});

  CallLog& log() { return *log_; }
  const std::string& socket() const { return socket_; }
  FakeSettings& settings() { return *settings_; }
  FakeProfiles* fake() { return profiles_.get(); }
  system::SystemAPI& system() { return *system_; }
  api::Server& api() { return *server_; }
  // Destroys the server; the fakes stay.
  void CloseServer() { server_.reset(); }

 private:
  testsupport::TempDir dir_{"cvroutes"};
  std::string socket_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeProfiles> profiles_;
  std::unique_ptr<system::System> system_;
  std::shared_ptr<api::Server> server_;
};

// One request of a route table. call: {"method", "args"} of the fake's last call; null for
// "no call was made"; the text "-" for "not checked".
struct RouteRow {
  std::string method;
  std::string target;
  std::string body;
  int status = 200;
  std::string code;     // checked when not empty, with message
  std::string message;  // checked when code is not empty
  base::Json call;
};

// Runs the rows in order, each on the state the ones before left.
void RunRouteRows(RouteServer& server, std::span<const RouteRow> rows);

// {"method": method, "args": args}.
base::Json Called(std::string_view method, base::Json args = base::Json::object());
inline const base::Json kNoCall;
inline const base::Json kAnyCall = "-";

}  // namespace cv::apitest
