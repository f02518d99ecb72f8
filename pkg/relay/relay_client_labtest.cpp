// The whole relay client (a cv_relay_lab_node run with --region) against test relays in
// namespaces of their own, one region each. Each client namespace has one veth pair per relay
// namespace:
//
//   client C  r<i> 10.79.<i>.2/24 <-> relay namespace i  wan0 10.79.<i>.1/24   (region i)
//
// and names region <id>'s relay "<id>.lab" through its hosts file. Delays on the client's veths
// (lab::LinkDelay) set each region's latency.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "pkg/relay/relay_lab_testing.h"
#include "tests/lab/link_delay.h"

namespace cv::relay::testing {
namespace {

using std::chrono::milliseconds;

constexpr char kClientSerialA[] = "region-node-a";
constexpr char kClientSerialB[] = "region-node-b";

struct RelaySite {
  std::string region;
  std::unique_ptr<lab::Netns> ns;
  std::unique_ptr<TestRelay> relay;
  std::string host() const { return region + ".lab"; }
};

struct Client {
  std::string serial;
  std::unique_ptr<lab::Netns> ns;
  std::vector<std::unique_ptr<lab::LinkDelay>> delays;  // one per site, in site order
  std::unique_ptr<lab::Process> node;
};

class RelayClientLabTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The processes in the namespaces end before them.
    for (Client& c : clients_) {
      c.node.reset();
      c.delays.clear();
    }
    for (RelaySite& site : sites_) site.relay.reset();
  }

  // One relay namespace per region and one client namespace per serial, each client joined to
  // every relay namespace, every link delayed by delays[site] (0: no delay yet).
  void Build(const std::vector<std::string>& regions, const std::vector<std::string>& serials,
             const std::vector<milliseconds>& delays) {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(dir_.ok());
    std::string hosts;
    for (const std::string& region : regions) hosts += (hosts.empty() ? "" : ",") + region + ".lab";
    ASSERT_FALSE(MakeLabCA(dir_, "ca", serials, hosts));
    for (std::size_t i = 0; i < regions.size(); ++i) {
      auto ns = lab::Netns::Create("rcr");
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      sites_.push_back({regions[i], std::move(*ns), nullptr});
      ASSERT_FALSE(sites_.back().ns->IpBatch({"link set lo up"}));
    }
    for (std::size_t c = 0; c < serials.size(); ++c) {
      auto ns = lab::Netns::Create("rcc");
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      Client& client = clients_.emplace_back(Client{serials[c], std::move(*ns), {}, nullptr});
      ASSERT_FALSE(client.ns->IpBatch({"link set lo up"}));
      std::string hosts_file;
      for (std::size_t i = 0; i < sites_.size(); ++i) {
        const std::string link = fmt::format("r{}", i + 1);
        const std::string subnet = fmt::format("10.79.{}", c * 16 + i + 1);
        const std::string wan = fmt::format("wan{}", c);
        ASSERT_FALSE(client.ns->AddVeth(link, *sites_[i].ns, wan));
        ASSERT_FALSE(client.ns->IpBatch({fmt::format("addr add {}.2/24 dev {}", subnet, link)}));
        ASSERT_FALSE(sites_[i].ns->IpBatch({fmt::format("addr add {}.1/24 dev {}", subnet, wan)}));
        hosts_file += fmt::format("{}.1 {}\n", subnet, sites_[i].host());
        auto delay = lab::LinkDelay::Start(*client.ns, link, delays[i]);
        ASSERT_TRUE(delay.ok()) << delay.error().Message();
        client.delays.push_back(std::move(*delay));
      }
      ASSERT_FALSE(WriteText(dir_.File("hosts-" + client.serial), hosts_file));
    }
    for (RelaySite& site : sites_) {
      auto relay = TestRelay::Start(*site.ns, dir_);
      ASSERT_TRUE(relay.ok()) << relay.error().Message();
      site.relay = std::move(*relay);
    }
  }

  // Starts the client's node over every region, with extra flags.
  void StartClient(Client& client, std::vector<std::string> flags) {
    for (const RelaySite& site : sites_) {
      flags.insert(flags.end(), {"--region", site.region + "=" + site.host()});
    }
    auto node = StartNode(*client.ns, dir_,
                          {.serial = client.serial,
                           .hosts = dir_.File("hosts-" + client.serial),
                           .server = "",
                           .extra = std::move(flags)});
    ASSERT_TRUE(node.ok()) << node.error().Message();
    client.node = std::move(*node);
  }

  // Waits until the site's relay holds `count` connections of the serial's address, at most 60 s.
  void ExpectConnections(const RelaySite& site, const std::string& serial, std::size_t count) {
    const std::string address = AddressOf(serial);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<base::Json> seen;
    while (std::chrono::steady_clock::now() < deadline) {
      auto conns = site.relay->ConnectionsOf(address);
      ASSERT_TRUE(conns.ok()) << conns.error().Message();
      seen = std::move(*conns);
      if (seen.size() == count) return;
      std::this_thread::sleep_for(milliseconds(100));
    }
    ADD_FAILURE() << site.region << " holds " << seen.size() << " connections of " << serial
                  << ", not " << count << ": " << base::Json(seen).dump();
  }

  // From sends one datagram to `to`; the receiver's packet line shows it with from's address.
  void ExpectDatagramCrosses(Client& from, Client& to, const std::string& hex) {
    const std::size_t from_sender = from.node->LineCount();
    const std::size_t from_receiver = to.node->LineCount();
    ASSERT_FALSE(from.node->Send(fmt::format("send {} {}", to.serial, hex)));
    ExpectLine(*from.node, "event sent 1", from_sender);
    const std::size_t line = ExpectLine(*to.node, "event packet ", from_receiver);
    ASSERT_LT(line, to.node->LineCount());
    EXPECT_EQ(to.node->Lines()[line],
              fmt::format("event packet {} {} {}", AddressOf(from.serial), hex.size() / 2, hex));
  }

  // Tells each client the other's relay servers.
  void ExchangeServers(Client& a, Client& b, const std::string& host) {
    for (auto [self, other] : {std::pair{&a, &b}, {&b, &a}}) {
      const std::size_t from = self->node->LineCount();
      ASSERT_FALSE(self->node->Send(fmt::format("servers {} {}", other->serial, host)));
      ExpectLine(*self->node, "event servers " + other->serial, from);
    }
  }

  testsupport::TempDir dir_;
  std::vector<RelaySite> sites_;
  std::vector<Client> clients_;
};

TEST_F(RelayClientLabTest, TheNearestRegionIsHomeAndOnlyAClearlyFasterOneReplacesIt) {
  // A probe's time includes its connection's set-up, a few crossings of the link, and a busy
  // machine adds its own delay to each: the delays keep the regions apart by more than that.
  Build({"r20", "r60", "r120"}, {kClientSerialA},
        {milliseconds(20), milliseconds(60), milliseconds(120)});
  if (IsSkipped() || HasFatalFailure()) return;
  Client& client = clients_[0];
  // Probes about every second, a short memory, and only the relative threshold (25 %, wide
  // enough that a loaded machine's noise on one probe neither takes nor keeps a region).
  StartClient(client, {"--probe-interval-ms", "1000", "--smoothing-s", "1", "--relative-threshold",
                       "0.25", "--absolute-threshold-ms", "1000000"});
  ASSERT_TRUE(client.node);
  lab::Process& node = *client.node;
  ExpectLine(node, "Selecting initial relay region \"r20\"");
  ExpectLine(node, "event selected r20.lab");
  ExpectLine(node, "event available true");
  ExpectConnections(sites_[0], client.serial, 1);

  // About 5 % faster than home: kept, probe after probe.
  std::size_t from = node.LineCount();
  ASSERT_FALSE(client.delays[0]->Set(milliseconds(400)));
  ASSERT_FALSE(client.delays[1]->Set(milliseconds(380)));
  ASSERT_FALSE(client.delays[2]->Set(milliseconds(800)));
  std::size_t at = from;
  for (int probe = 0; probe < 6; ++probe) {
    at = ExpectLine(node, "Keeping relay region \"r20\"", at) + 1;
  }
  EXPECT_EQ(node.CountLines("Switching relay region", from), 0u) << node.Output();

  // About half: taken, and the connection moves to its server.
  from = node.LineCount();
  ASSERT_FALSE(client.delays[1]->Set(milliseconds(200)));
  ExpectLine(node, "Switching relay region from \"r20\" to \"r60\"", from);
  ExpectLine(node, "event selected r60.lab", from);
  ExpectConnections(sites_[1], client.serial, 1);
  ExpectConnections(sites_[0], client.serial, 0);
}

TEST_F(RelayClientLabTest, OnlyARegionWithACorrectHealthAnswerBecomesHome) {
  Build({"r404", "rwrong", "rgood"}, {kClientSerialA},
        {milliseconds(0), milliseconds(0), milliseconds(0)});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_FALSE(sites_[0].relay->Fault({{"kind", "health"}, {"status", 404}}));
  ASSERT_FALSE(sites_[1].relay->Fault({{"kind", "health"}, {"mode", "wrong_marker"}}));
  Client& client = clients_[0];
  StartClient(client, {});
  ASSERT_TRUE(client.node);
  lab::Process& node = *client.node;
  ExpectLine(node, "Selecting initial relay region \"rgood\"");
  ExpectLine(node, "event selected rgood.lab");
  ExpectLine(node, "  r404: unreachable: r404.lab: 404 Not Found");
  ExpectLine(node, "  rwrong: unreachable: rwrong.lab: unexpected relay health magic: \"");
  ExpectLine(node, "  rgood: reachable, latency ");
  ExpectConnections(sites_[2], client.serial, 1);
}

TEST_F(RelayClientLabTest, PeersMoveToTheOtherRegionWhenTheirHomeRelayDies) {
  // Both clients are nearer to "east" until its relay goes.
  Build({"east", "west"}, {kClientSerialA, kClientSerialB}, {milliseconds(0), milliseconds(30)});
  if (IsSkipped() || HasFatalFailure()) return;
  Client& a = clients_[0];
  Client& b = clients_[1];
  for (Client* c : {&a, &b}) {
    StartClient(*c, {"--probe-interval-ms", "600000"});
    ASSERT_TRUE(c->node);
    ExpectLine(*c->node, "event selected east.lab");
    ExpectLine(*c->node, "event available true");
  }
  ExchangeServers(a, b, "east.lab");
  for (auto [self, other] : {std::pair{&a, &b}, {&b, &a}}) {
    ASSERT_FALSE(self->node->Send("peer " + other->serial));
    ExpectLine(*self->node, "event peer " + other->serial);
  }
  ExpectDatagramCrosses(a, b, "0102030405");
  ExpectDatagramCrosses(b, a, "a0a1a2");

  const std::size_t from_a = a.node->LineCount();
  const std::size_t from_b = b.node->LineCount();
  sites_[0].relay.reset();
  for (auto [c, from] : {std::pair{&b, from_b}, {&a, from_a}}) {
    std::size_t at = ExpectLine(*c->node, "event available false", from);
    at = ExpectLine(*c->node,
                    "Switching relay region from \"east\" to \"west\" because the previous region "
                    "is unreachable",
                    at);
    at = ExpectLine(*c->node, "event selected west.lab", at);
    ExpectLine(*c->node, "event available true", at);
  }
  ExchangeServers(a, b, "west.lab");
  ExpectDatagramCrosses(a, b, "0605040302");
  ExpectDatagramCrosses(b, a, "b0b1");
  ExpectConnections(sites_[1], a.serial, 1);
  ExpectConnections(sites_[1], b.serial, 1);
}

}  // namespace
}  // namespace cv::relay::testing
