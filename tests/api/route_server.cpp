#include "tests/api/route_server.h"
#include "tests/testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <utility>

namespace cv::apitest {

RouteServer::RouteServer(const base::Json& fixture, api::ServerLimits limits) {
  if (!dir_.ok()) {
    ADD_FAILURE() << "no temporary folder";
    return;
  }
  socket_ = dir_.File("api.sock");
  profiles_ = std::make_shared<FakeProfiles>(fixture, log_, settings_);
  system::SystemCfg cfg;
  cfg.version = "1.2.3-test";
  cfg.multi_user = false;
  cfg.ctrl_socket_url = "unix://" + socket_;
  cfg.disable_firewall = fixture.value("firewallDisabled", false);
  system_ = std::make_unique<system::System>(cfg);
  auto server = api::Server::NewServer(cfg,
                                       {.profiles = FixtureFaces(*profiles_, fixture),
                                        .user_settings = *settings_,
                                        .system = *system_},
                                       limits);
  if (!server.ok()) {
    ADD_FAILURE() << server.error().Message();
    return;
  }
  server_ = std::move(server).value();
}

RouteServer::~RouteServer() { server_.reset(); }

HTTPAnswer RouteServer::Call(const std::string& method, const std::string& target,
                             const std::string& body,
                             const std::map<std::string, std::string>& headers) {
  base::Result<HTTPAnswer> answer = UnixHTTP(socket_, method, "/api/v1" + target, body, headers);
  if (!answer.ok()) {
    ADD_FAILURE() << method << " " << target << ": " << answer.error().Message();
    return {};
  }
  return std::move(answer).value();
}

base::Json Called(std::string_view method, base::Json args) {
  return base::Json::object({{"method", method}, {"args", std::move(args)}});
}

void RunRouteRows(RouteServer& server, std::span<const RouteRow> rows) {
  for (const RouteRow& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target + " " + row.body);
    const std::size_t calls_before = server.log().Calls().size();
    const HTTPAnswer answer = server.Call(row.method, row.target, row.body);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    if (!row.code.empty()) {
      const base::Json body = answer.Json();
      EXPECT_EQ(body.value("status", ""), "error");
      EXPECT_EQ(body.value("code", ""), row.code);
      EXPECT_EQ(body.value("message", ""), row.message);
    }
    if (row.call == kAnyCall) continue;
    const std::vector<base::Json> calls = server.log().Calls();
    if (row.call.is_null()) {
      EXPECT_EQ(calls.size(), calls_before) << "unexpected call " << calls.back().dump();
      continue;
    }
    ASSERT_GT(calls.size(), calls_before) << "no call";
    base::Json last = calls.back();
    last.erase("subject");
    EXPECT_EQ(last, row.call) << last.dump();
  }
}

}  // namespace cv::apitest
