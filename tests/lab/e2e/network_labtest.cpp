// The network component and the network inventory on the end-to-end lab: a LAN attached through
// the local API reaches the controller's report and comes back from network.json after a
// restart; one node's inventory query reaches another through the controller's relay, answered
// with the page to an authorised node and refused to one the answering node does not authorise.
// Each scenario builds its own lab; waits are watchdogs on observable state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "tests/lab/e2e/e2e_fixture.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"

namespace cv::lab::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kGatewayMac[] = "02:00:00:00:01:01";

class NetworkE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (lab_ && HasFailure()) lab_->PrintLogTails();
    helpers_.clear();
    lab_.reset();  // the daemons stop before the namespaces of the test go
    namespaces_.clear();
  }
  void Keep(base::Result<std::unique_ptr<Lab>> made) {
    ASSERT_TRUE(made.ok()) << made.error().Message();
    lab_ = std::move(*made);
  }
  void Start(std::initializer_list<int> nodes) {
    for (int n : nodes) {
      base::Error err = lab_->Start(n);
      ASSERT_FALSE(err) << kNodeSpecs[n].name << ": " << err.Message();
    }
  }
  // The client's output; a failed run fails the test.
  std::string Corva(int node, const std::vector<std::string>& args) {
    base::Result<CommandResult> run = lab_->Corva(node, args);
    if (!run.ok()) {
      ADD_FAILURE() << run.error().Message();
      return "";
    }
    EXPECT_EQ(run->exit_code, 0) << kNodeSpecs[node].name << ": " << run->out << run->err;
    return run->out;
  }
  // Runs the client until it succeeds (or, with want_error, fails) with text in its output; the
  // last run's output. The watchdog is against hanging, not a measured time.
  std::string AwaitCorva(int node, const std::vector<std::string>& args, const std::string& text,
                         bool want_error) {
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      base::Result<CommandResult> run = lab_->Corva(node, args);
      if (!run.ok()) {
        ADD_FAILURE() << run.error().Message();
        return "";
      }
      last = run->out + run->err;
      if ((run->exit_code != 0) == want_error && last.find(text) != std::string::npos) return last;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" from corva " << fmt::format("{}", fmt::join(args, " "))
                  << " on " << kNodeSpecs[node].name << "; last:\n"
                  << last;
    return last;
  }
  const Netns* NewNetns(std::string_view label) {
    base::Result<std::unique_ptr<Netns>> ns = Netns::Create(label);
    EXPECT_TRUE(ns.ok()) << ns.error().Message();
    if (!ns.ok()) return nullptr;
    namespaces_.push_back(std::move(*ns));
    return namespaces_.back().get();
  }
  std::string FindState(int node, const std::string& file) const {
    for (const auto& entry : fs::recursive_directory_iterator(lab_->NodePath(node, "state"))) {
      if (entry.path().filename() == file) return entry.path().string();
    }
    return "";
  }

  std::unique_ptr<Lab> lab_;
  std::vector<std::unique_ptr<Netns>> namespaces_;
  std::vector<std::unique_ptr<Process>> helpers_;
};

// The "attachedNetworks" entries of report properties for ifName, without their DNS facts.
std::vector<base::Json> EntriesOf(const base::Json& properties, const std::string& if_name) {
  std::vector<base::Json> entries;
  if (!properties.contains("attachedNetworks") || !properties["attachedNetworks"].is_array()) {
    return entries;
  }
  for (base::Json entry : properties["attachedNetworks"]) {
    if (entry.value("ifName", "") != if_name) continue;
    entry.erase("dns");
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(NetworkE2eTest, LanAttachedThroughTheLocalApiIsReportedAndBackAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(Keep(Lab::Create()));
  // a's lan0; its peer, in a namespace of the test, is the gateway 192.168.1.1.
  const Netns* gateway = NewNetns("e2e-gw");
  ASSERT_NE(gateway, nullptr);
  const Netns& a = lab_->Node(kA);
  ASSERT_FALSE(a.AddVeth("lan0", *gateway, "lan0p"));
  ASSERT_FALSE(gateway->IpBatch({fmt::format("link set lan0p address {}", kGatewayMac),
                                 "addr add 192.168.1.1/24 dev lan0p"}));
  ASSERT_TRUE(a.Exec({"sysctl", "-qw", "net.ipv6.conf.lan0.disable_ipv6=1"}).ok());
  // A default route through it behind the one to the NAT, so that it counts as lan0's gateway.
  ASSERT_FALSE(a.IpBatch({
      "addr add 192.168.1.10/24 dev lan0",
      "route add default via 192.168.1.1 dev lan0 metric 500",
      fmt::format("neigh replace 192.168.1.1 lladdr {} dev lan0 nud permanent", kGatewayMac),
  }));
  Start({kA});
  auto has_key = [](const base::Json& section) {
    return section.is_object() && !section.value("publicKey", "").empty();
  };
  ASSERT_TRUE(lab_->AwaitReportedInterface(kA, 0, has_key).ok());

  const std::size_t before_attach = lab_->ControllerEventCount();
  EXPECT_THAT(Corva(kA, {"network", "attach", "lan0", "--type", "LAN", "--name", "Office"}),
              HasSubstr("Attached network interface lan0 to corva"));
  // In the report's key order.
  const base::Json want = {{"address", "192.168.1.0/24"},
                           {"ifName", "lan0"},
                           {"gwMac", kGatewayMac},
                           {"name", "Office"},
                           {"type", "joined-lan"}};
  auto reports_lan0 = [&](const base::Json& properties) {
    return !EntriesOf(properties, "lan0").empty();
  };
  base::Result<base::Json> reported = lab_->AwaitReport(kA, before_attach, reports_lan0);
  ASSERT_TRUE(reported.ok()) << reported.error().Message();
  EXPECT_EQ(EntriesOf(*reported, "lan0"), std::vector<base::Json>{want}) << reported->dump();

  ASSERT_FALSE(lab_->Stop(kA));
  const std::string state = FindState(kA, "network.json");
  ASSERT_FALSE(state.empty()) << "no network.json";
  base::Result<base::Json> stored = base::Parse(ReadText(state));
  ASSERT_TRUE(stored.ok()) << ReadText(state);
  ASSERT_EQ((*stored)["networks"].size(), 1u) << stored->dump();
  const base::Json& network = (*stored)["networks"][0];
  EXPECT_EQ(network.value("ifName", ""), "lan0");
  EXPECT_EQ(network.value("name", ""), "Office");
  EXPECT_EQ(network.value("source", ""), "user");
  EXPECT_EQ(network["netAddresses"], base::Json::array({"192.168.1.0/24"}));

  // Back from the file alone: nothing attaches it again.
  const std::size_t before_restart = lab_->ControllerEventCount();
  Start({kA});
  reported = lab_->AwaitReport(kA, before_restart, reports_lan0);
  ASSERT_TRUE(reported.ok()) << reported.error().Message();
  EXPECT_EQ(EntriesOf(*reported, "lan0"), std::vector<base::Json>{want}) << reported->dump();
  const std::string listed = Corva(kA, {"network", "list", "--attached"});
  for (const char* shown : {"lan0", "joined-lan", "user", "DECrTQf"}) {
    EXPECT_THAT(listed, HasSubstr(shown));
  }
}

TEST_F(NetworkE2eTest, InventoryQueryCrossesTheControllerToAnAuthorisedNodeOnly) {
  // c may only select its target of b, and b hears of no such request: b refuses c's query.
  base::Json policies = base::Json::array();
  for (int from = 0; from < kNodes; ++from) {
    for (int to = 0; to < kNodes; ++to) {
      if (from == to) continue;
      base::Json policy = {{"src", kNodeSpecs[from].serial}, {"dst", kNodeSpecs[to].serial}};
      if (from == kC && to == kB) policy["connectivityClass"] = "selectable";
      policies.push_back(std::move(policy));
    }
  }
  ASSERT_NO_FATAL_FAILURE(
      Keep(Lab::Create(LabOptions{.organization = {{"policies", std::move(policies)}}})));
  // b scans its own services on port 22, where a listener waits.
  lab_->SetConfigEnv(kB, "CV_INVENTORY_SCAN=local-node\nCV_INVENTORY_SCAN_PORTS=22\n");
  base::Result<std::unique_ptr<Process>> listener =
      Process::Start({"ip", "netns", "exec", lab_->Node(kB).name(), "/usr/bin/python3", "-c",
                      "import socket, time\n"
                      "s = socket.socket()\n"
                      "s.bind(('0.0.0.0', 22))\n"
                      "s.listen(16)\n"
                      "print('listening', flush=True)\n"
                      "while True:\n"
                      "    s.accept()[0].close()\n"});
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  ASSERT_TRUE((*listener)->AwaitLine("listening").ok()) << (*listener)->Output();
  helpers_.push_back(std::move(*listener));
  Start({kA, kB, kC});
  for (auto [from, to] : {std::pair{kA, kB}, std::pair{kB, kA}}) {
    base::Result<PeerRow> row = lab_->AwaitPeer(from, to, LinkIs("direct"));
    ASSERT_TRUE(row.ok()) << row.error().Message();
  }

  const std::vector<std::string> query = {"device", "query", "node-b", "node-b"};
  const std::string page = AwaitCorva(kA, query, "100.80.0.2", false);
  EXPECT_THAT(page, HasSubstr("100.80.0.2:22/tcp (open)"));

  Corva(kC, {"target", "select", "node-b"});
  AwaitCorva(kC, query, "target has no authorized exit route", true);
}

}  // namespace
}  // namespace cv::lab::e2e
