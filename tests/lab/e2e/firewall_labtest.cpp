// Two daemons on the end-to-end lab under a manifest that lets node a reach node b on TCP 443
// only, and a network behind b: HTTP on 443 crosses the tunnel while 22 stays closed, the local
// API's diagnostics show the rule with the traffic it admitted, and a's host carries the route to
// b's network at metric 2 while b runs. Each scenario builds its own lab; waits are watchdogs on
// observable state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "tests/lab/command.h"
#include "tests/lab/e2e/e2e_fixture.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"

namespace cv::lab::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kNetwork[] = "10.20.0.0/24";
constexpr char kNetworkHost[] = "10.20.0.1";

// a may open TCP 443 on b and on the network behind b; nothing else is allowed.
LabOptions HttpsFromAToB() {
  const base::Json https = base::Json::array({{{"protocol", "tcp"}, {"port", 443}}});
  LabOptions options;
  options.organization["policies"] = base::Json::array({
      {{"id", "a-to-b-https"},
       {"src", kNodeSpecs[kA].serial},
       {"dst", {{"type", "node"}, {"id", kNodeSpecs[kB].serial}, {"services", https}}}},
      {{"id", "a-to-net-b-https"},
       {"src", kNodeSpecs[kA].serial},
       {"dst", {{"type", "net"}, {"id", "net-b"}, {"services", https}}}},
  });
  options.organization["networks"] =
      base::Json::array({{{"id", "net-b"},
                          {"name", "Net B"},
                          {"addresses", base::Json::array({kNetwork})},
                          {"node", kNodeSpecs[kB].serial}}});
  return options;
}

// Polls check until it holds; false when limit passed first (a watchdog, not a measured time).
bool Eventually(const std::function<bool()>& check, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// An HTTP server on ports 443 and 22 of address in the node's namespace; it prints "listening"
// once both are bound and "request PORT PEER" for every request it answers.
constexpr char kServer[] = R"(
import http.server, socketserver, sys, threading
class Server(http.server.HTTPServer):
    server_bind = socketserver.TCPServer.server_bind  # no name lookup of the address
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"port %d\n" % self.server.server_address[1]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        print("request", self.server.server_address[1], self.client_address[0], flush=True)
servers = [Server((sys.argv[1], port), Handler) for port in (443, 22)]
threading.Thread(target=servers[1].serve_forever, daemon=True).start()
print("listening", flush=True)
servers[0].serve_forever()
)";

class FirewallE2eLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    base::Result<std::unique_ptr<Lab>> made = Lab::Create(HttpsFromAToB());
    ASSERT_TRUE(made.ok()) << made.error().Message();
    lab_ = std::move(*made);
  }
  void TearDown() override {
    if (lab_ && HasFailure()) lab_->PrintLogTails({kA, kB});
    lab_.reset();
  }
  // Starts a and b and waits until each reaches the other directly.
  void StartBoth() {
    for (int n : {kA, kB}) {
      base::Error err = lab_->Start(n);
      ASSERT_FALSE(err) << kNodeSpecs[n].name << ": " << err.Message();
    }
    for (auto [from, to] : {std::pair{kA, kB}, std::pair{kB, kA}}) {
      base::Result<PeerRow> row = lab_->AwaitPeer(from, to, LinkIs("direct"));
      ASSERT_TRUE(row.ok()) << row.error().Message();
    }
  }
  // The server of kServer on address in b's namespace, once it listens.
  void StartServer(const std::string& address) {
    base::Result<std::unique_ptr<Process>> server = Process::Start(
        {"ip", "netns", "exec", lab_->Node(kB).name(), "/usr/bin/python3", "-c", kServer, address});
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AwaitLine("listening").ok()) << server_->Output();
  }
  // curl from a to http://address:port/ with a bound of seconds; its output or its failure.
  base::Result<std::string> Get(const std::string& address, int port, int seconds) const {
    return lab_->Node(kA).Exec({"curl", "-sS", "-m", std::to_string(seconds),
                                fmt::format("http://{}:{}/", address, port)});
  }
  // Get until it succeeds (the rules follow the links' state); the last failure otherwise.
  base::Result<std::string> AwaitGet(const std::string& address, int port) const {
    base::Result<std::string> got = base::Error::New("not asked");
    Eventually(
        [&] {
          got = Get(address, port, 5);
          return got.ok();
        },
        120s);
    return got;
  }
  // The first profile's report in the node's answer to GET /diagnostics on its local API.
  base::Result<base::Json> Diagnostics(int node) const {
    CV_ASSIGN_OR_RETURN(std::string body, RunChecked({"curl", "-sS", "-m", "60", "--unix-socket",
                                                      lab_->NodePath(node, "corvad.sock"),
                                                      "http://localhost/api/v1/diagnostics"}));
    CV_ASSIGN_OR_RETURN(base::Json answer, base::Parse(body));
    const base::Json profiles = answer["data"]["profiles"].value("data", base::Json::array());
    if (!profiles.is_array() || profiles.empty()) return base::Errorf("no profile in {}", body);
    return profiles[0];
  }
  // "destination [via gateway] metric N" of every route on the tunnel interface of node, sorted.
  std::vector<std::string> TunnelRoutes(int node) const {
    base::Result<base::Json> routes =
        lab_->Node(node).IpJson(fmt::format("route show dev {}", kNodeSpecs[node].interface));
    std::vector<std::string> shown;
    if (!routes.ok()) return {routes.error().Message()};
    for (const base::Json& route : *routes) {
      const std::string gateway = route.value("gateway", "");
      shown.push_back(fmt::format("{}{} metric {}", route.value("dst", ""),
                                  gateway.empty() ? "" : " via " + gateway,
                                  route.value("metric", 0)));
    }
    std::sort(shown.begin(), shown.end());
    return shown;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Process> server_;
};

// The rule of the firewall view that allows TCP 443 to b, or null (a copy: a section may lack
// its "data").
base::Json HttpsRule(base::Json profile) {
  for (const base::Json& rule : profile["firewallRules"]["data"].value("rules", base::Json())) {
    const base::Json service = rule.value("service", base::Json::object());
    if (rule.value("kind", "") == "allow" && service.value("protocol", "") == "tcp" &&
        service.value("port", 0) == 443 &&
        rule.value("destination", "") == fmt::format("{}/32", kNodeSpecs[kB].tunnel_address)) {
      return rule;
    }
  }
  return nullptr;
}

// The destination ports of the TCP flows to b in the conntrack view.
std::vector<int> FlowPortsToB(base::Json profile) {
  std::vector<int> ports;
  for (const base::Json& flow : profile["conntrackFlows"]["data"].value("flows", base::Json())) {
    if (flow.value("protocol", "") == "tcp" &&
        flow.value("destination", "") == kNodeSpecs[kB].tunnel_address) {
      ports.push_back(flow.value("destPort", 0));
    }
  }
  return ports;
}

TEST_F(FirewallE2eLabTest, HttpsCrossesTheTunnelSshDoesNotAndDiagnosticsShowTheRule) {
  StartBoth();
  StartServer(kNodeSpecs[kB].tunnel_address);
  base::Result<std::string> https = AwaitGet(kNodeSpecs[kB].tunnel_address, 443);
  ASSERT_TRUE(https.ok()) << https.error().Message();
  EXPECT_EQ(*https, "port 443\n");
  EXPECT_THAT(server_->Output(),
              HasSubstr(fmt::format("request 443 {}", kNodeSpecs[kA].tunnel_address)));
  // Both ends admitted it by the rule and track it (asked at once: a closed flow soon expires).
  for (int n : {kA, kB}) {
    SCOPED_TRACE(kNodeSpecs[n].name);
    base::Result<base::Json> profile = Diagnostics(n);
    ASSERT_TRUE(profile.ok()) << profile.error().Message();
    const base::Json rule = HttpsRule(*profile);
    ASSERT_FALSE(rule.is_null()) << (*profile)["firewallRules"].dump(2);
    EXPECT_EQ(rule.value("source", ""), fmt::format("{}/32", kNodeSpecs[kA].tunnel_address));
    // One request and its answer: a handshake each way at least.
    EXPECT_GE(rule["traffic"].value("forwardPackets", 0), 3) << rule.dump(2);
    EXPECT_GE(rule["traffic"].value("reversePackets", 0), 2) << rule.dump(2);
    ASSERT_FALSE(rule.value("policyRefs", base::Json::array()).empty()) << rule.dump(2);
    EXPECT_EQ(rule["policyRefs"][0].value("summary", ""), "node-a -> tcp://node-b:443");
    std::cout << kNodeSpecs[n].name << ": " << rule.dump() << "\n";
    EXPECT_THAT(FlowPortsToB(*profile), ::testing::Contains(443))
        << (*profile)["conntrackFlows"].dump(2);
  }

  // b listens on 22 as well; only the firewall keeps a out, and its SYNs open no flow.
  base::Result<std::string> ssh = Get(kNodeSpecs[kB].tunnel_address, 22, 5);
  EXPECT_FALSE(ssh.ok()) << *ssh;
  EXPECT_THAT(server_->Output(), ::testing::Not(HasSubstr("request 22")));
  for (int n : {kA, kB}) {
    SCOPED_TRACE(kNodeSpecs[n].name);
    base::Result<base::Json> profile = Diagnostics(n);
    ASSERT_TRUE(profile.ok()) << profile.error().Message();
    EXPECT_THAT(FlowPortsToB(*profile), ::testing::Not(::testing::Contains(22)))
        << (*profile)["conntrackFlows"].dump(2);
  }
}

TEST_F(FirewallE2eLabTest, RouteToTheNetworkBehindBIsOnAAtMetricTwoUntilBStops) {
  // The network behind b: one end of a veth pair inside b's namespace.
  ASSERT_FALSE(lab_->Node(kB).AddVeth("net0", lab_->Node(kB), "net1"));
  ASSERT_FALSE(lab_->Node(kB).Ip(fmt::format("addr add {}/24 dev net0", kNetworkHost)).error());
  StartBoth();
  // Beside the tunnel's own prefix, the route of b's network through b.
  const std::string own = "100.64.0.0/10 metric 0";
  const std::vector<std::string> want = {
      fmt::format("{} via {} metric 2", kNetwork, kNodeSpecs[kB].tunnel_address), own};
  ASSERT_TRUE(Eventually([&] { return TunnelRoutes(kA) == want; }, 120s))
      << ::testing::PrintToString(TunnelRoutes(kA));
  // The route carries a's traffic to the network through b.
  StartServer(kNetworkHost);
  base::Result<std::string> https = AwaitGet(kNetworkHost, 443);
  ASSERT_TRUE(https.ok()) << https.error().Message();
  EXPECT_EQ(*https, "port 443\n");

  base::Result<base::Json> profile = Diagnostics(kA);
  ASSERT_TRUE(profile.ok()) << profile.error().Message();
  bool named = false;
  for (const base::Json& route : (*profile)["routes"]["data"].value("included", base::Json())) {
    named = named || (route.value("destination", "") == kNetwork &&
                      route.value("peerNodeId", "") == kNodeSpecs[kB].serial);
  }
  EXPECT_TRUE(named) << (*profile)["routes"].dump(2);

  base::Error stopped = lab_->Stop(kB);
  ASSERT_FALSE(stopped) << stopped.Message();
  // a learns it from the end of b's signaling and its link going down; its tunnel stays.
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return TunnelRoutes(kA) == std::vector<std::string>{own}; }, 300s))
      << ::testing::PrintToString(TunnelRoutes(kA));
  std::cout << fmt::format(
      "route gone {:.1f} s after b stopped\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace
}  // namespace cv::lab::e2e
