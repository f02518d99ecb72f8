// The socket set follows the addresses of a namespace's interfaces through the network manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

#include "pkg/ice/candidate_host.h"
#include "pkg/ice/capture_lab_testing.h"
#include "pkg/ice/sock.h"
#include "pkg/platform/platnet/manager.h"
#include "tests/lab/netns.h"

namespace cv::ice {
namespace {

using testing::Capture;

using namespace std::chrono_literals;

struct DeltaLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // "+<id> <candidate>" or "-<id> <candidate>"

  // Waits for a line that starts with sign and ends with candidate; its identifier, or 0.
  std::uint64_t WaitFor(char sign, const std::string& candidate) {
    std::unique_lock lock(mu);
    std::uint64_t id = 0;
    cv.wait_for(lock, 30s, [&] {
      for (const auto& l : lines) {
        if (l[0] == sign && l.ends_with(" " + candidate)) {
          id = std::stoull(l.substr(1));
          return true;
        }
      }
      return false;
    });
    return id;
  }
  std::size_t Count(char sign, const std::string& candidate) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l[0] == sign && l.ends_with(" " + candidate);
    });
  }
  std::string All() {
    std::lock_guard lock(mu);
    return fmt::format("{}", fmt::join(lines, "; "));
  }
};

// The namespace's UDP sockets (`ss -Huan`) once has_all and has_none hold, or after 30 s: a socket
// is opened before its candidate is announced and closed after it is withdrawn.
std::string SocketsOnce(const lab::Netns& ns, const std::vector<std::string>& has_all,
                        const std::vector<std::string>& has_none) {
  std::string sockets;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (auto out = ns.Exec({"ss", "-Huan"}); out.ok()) sockets = *out;
    const auto has = [&](const std::string& s) { return sockets.find(s) != std::string::npos; };
    if ((std::all_of(has_all.begin(), has_all.end(), has) &&
         std::none_of(has_none.begin(), has_none.end(), has)) ||
        std::chrono::steady_clock::now() > deadline) {
      return sockets;
    }
    std::this_thread::sleep_for(50ms);
  }
}

TEST(SockLabTest, AddressesComeAndGoAsSockets) {
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto node = lab::Netns::Create("sock-node");
  auto peer = lab::Netns::Create("sock-peer");
  ASSERT_TRUE(node.ok() && peer.ok());
  ASSERT_TRUE((*node)->Exec({"sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"}).ok());
  ASSERT_FALSE((*node)->AddVeth("eth1", **peer, "p1"));
  ASSERT_FALSE((*node)->AddVeth("veth7", **peer, "p7"));
  ASSERT_FALSE((*node)->IpBatch({"addr add 10.7.0.2/24 dev veth7", "link set lo up"}));

  DeltaLog log;
  std::shared_ptr<platnet::Manager> manager;
  auto sock = Sock::New("node-1", std::nullopt);
  ASSERT_FALSE((*node)->Run([&] {
    manager = platnet::NewManagerWindows(platnet::DefaultConfig());
    ASSERT_FALSE(manager->Start(base::Background()));
    SockListenConfig config;
    config.port = 51820;
    config.tunnel_mtu = 1280;
    config.networking = manager;
    config.interface_filter = [](const std::string& name) { return !name.starts_with("veth"); };
    config.local_candidate_delta = [&log](Sock&, const std::vector<LocalCandidateDelta>& ds) {
      std::lock_guard lock(log.mu);
      for (const auto& d : ds) {
        log.lines.push_back(fmt::format("{}{} {}", d.type == kLocalCandidateAdded ? "+" : "-", d.id,
                                        d.candidate->String()));
      }
      log.cv.notify_all();
    };
    ASSERT_FALSE(sock->Listen(config));
  }));

  ASSERT_FALSE((*node)->IpBatch({"addr add 10.9.0.2/24 dev eth1"}));
  const std::uint64_t first = log.WaitFor('+', "host 10.9.0.2:51820");
  ASSERT_EQ(first, 1u) << log.All();
  ASSERT_FALSE(
      (*node)->IpBatch({"addr add 2001:db8:9::2/64 dev eth1 nodad",
                        "addr add fe80::9/64 dev eth1 nodad", "addr add 169.254.9.2/16 dev eth1"}));
  const std::uint64_t v6 = log.WaitFor('+', "host [2001:db8:9::2]:51820");
  const std::uint64_t link_local = log.WaitFor('+', "host 169.254.9.2:51820");
  ASSERT_GT(v6, first) << log.All();
  ASSERT_GT(link_local, first) << log.All();
  EXPECT_NE(v6, link_local);

  // One overlay socket per usable address: none on the veth, none on fe80::.
  std::string sockets =
      SocketsOnce(**node, {"10.9.0.2:51820", "[2001:db8:9::2]:51820", "169.254.9.2:51820"}, {});
  EXPECT_NE(sockets.find("10.9.0.2:51820"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("[2001:db8:9::2]:51820"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("169.254.9.2:51820"), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("10.7.0.2:51820"), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("fe80::9"), std::string::npos) << sockets;

  ASSERT_FALSE((*node)->IpBatch({"addr del 10.9.0.2/24 dev eth1"}));
  ASSERT_EQ(log.WaitFor('-', "host 10.9.0.2:51820"), first) << log.All();
  EXPECT_EQ(log.All().find("fe80"), std::string::npos);
  sockets = SocketsOnce(**node, {}, {"10.9.0.2:51820"});
  EXPECT_EQ(sockets.find("10.9.0.2:51820"), std::string::npos) << sockets;

  // Renamed to veth1, eth1's link-local IPv4 address is withdrawn and stays so; renamed to
  // eth1, the former veth7 gets its socket.
  ASSERT_FALSE(
      (*node)->IpBatch({"link set eth1 down", "link set eth1 name veth1", "link set veth1 up"}));
  ASSERT_EQ(log.WaitFor('-', "host 169.254.9.2:51820"), link_local) << log.All();
  ASSERT_FALSE(
      (*node)->IpBatch({"link set veth7 down", "link set veth7 name eth1", "link set eth1 up"}));
  const std::uint64_t renamed = log.WaitFor('+', "host 10.7.0.2:51820");
  ASSERT_GT(renamed, std::max(v6, link_local)) << log.All();
  sockets = SocketsOnce(**node, {"10.7.0.2:51820"}, {"169.254.9.2:51820"});
  EXPECT_NE(sockets.find("10.7.0.2:51820"), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("169.254.9.2:51820"), std::string::npos) << sockets;
  EXPECT_EQ(log.Count('+', "host 169.254.9.2:51820"), 1u) << log.All();

  EXPECT_FALSE(sock->Close());
  manager->Stop();
  manager.reset();  // its threads live in the namespace: gone before it
}

// A host candidate's socket is tied to its interface: a datagram to a destination that the
// routing table sends through another interface still leaves on the candidate's, while a plain
// socket's datagram follows the route.
TEST(SockLabTest, DatagramLeavesOnTheCandidatesInterface) {
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto node = lab::Netns::Create("leave-node");
  auto peer = lab::Netns::Create("leave-peer");
  ASSERT_TRUE(node.ok() && peer.ok());
  ASSERT_FALSE((*node)->AddVeth("eth1", **peer, "p1"));
  ASSERT_FALSE((*node)->AddVeth("eth2", **peer, "p2"));
  ASSERT_FALSE((*peer)->IpBatch({"addr add 10.9.0.1/24 dev p1", "addr add 10.7.0.1/24 dev p2"}));
  ASSERT_FALSE((*node)->IpBatch({"addr add 10.9.0.2/24 dev eth1", "addr add 10.7.0.2/24 dev eth2",
                                 "link set lo up", "route add default via 10.9.0.1 dev eth1",
                                 "route add 198.51.100.0/24 via 10.7.0.1"}));
  Capture on_eth1(**node, "eth1", "udp and dst host 198.51.100.7");
  Capture on_eth2(**node, "eth2", "udp and dst host 198.51.100.7");
  ASSERT_TRUE(on_eth1.Running() && on_eth2.Running());

  std::shared_ptr<CandidateLocalHost> host;
  ASSERT_FALSE((*node)->Run([&] {
    auto made = CandidateLocalHost::New({.interface_name = "eth1",
                                         .address = base::MustParseAddrPort("10.9.0.2:0"),
                                         .stun_server_urls = {},
                                         .tunnel_mtu = 1280,
                                         .timing = std::nullopt,
                                         .logger = std::nullopt,
                                         .observer = {},
                                         .runtime = {}});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    host = *made;
  }));
  ASSERT_TRUE(host);
  const std::string port = std::to_string(host->Endpoint().Port());
  const std::vector<std::uint8_t> payload{'b', 'o', 'u', 'n', 'd'};
  ASSERT_TRUE(host->WriteTo(payload, base::MustParseAddrPort("198.51.100.7:9")).ok());
  ASSERT_TRUE((*node)->Exec({"bash", "-c", "echo plain >/dev/udp/198.51.100.7/9"}).ok());
  EXPECT_FALSE(host->Close());
  EXPECT_TRUE(on_eth1.WaitFor(1) && on_eth2.WaitFor(1));

  const std::vector<std::string> eth1 = on_eth1.Packets("udp", {"ip.src", "udp.srcport"});
  const std::vector<std::string> eth2 = on_eth2.Packets("udp", {"ip.src", "udp.srcport"});
  EXPECT_EQ(eth1, std::vector<std::string>{"10.9.0.2\t" + port})
      << fmt::format("{}", fmt::join(eth2, "; "));
  ASSERT_EQ(eth2.size(), 1u) << fmt::format("{}", fmt::join(eth1, "; "));
  EXPECT_TRUE(eth2[0].starts_with("10.7.0.2\t")) << eth2[0];
}

}  // namespace
}  // namespace cv::ice
