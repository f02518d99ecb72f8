// The socket set follows the addresses of a namespace's interfaces through the network manager.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

#include "pkg/ice/sock.h"
#include "pkg/platform/platnet/manager.h"
#include "tests/lab/netns.h"

namespace cv::ice {
namespace {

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
  std::string All() {
    std::lock_guard lock(mu);
    return fmt::format("{}", fmt::join(lines, "; "));
  }
};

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
  auto sockets = (*node)->Exec({"ss", "-Huan"});
  ASSERT_TRUE(sockets.ok());
  EXPECT_NE(sockets->find("10.9.0.2:51820"), std::string::npos) << *sockets;
  EXPECT_NE(sockets->find("[2001:db8:9::2]:51820"), std::string::npos) << *sockets;
  EXPECT_NE(sockets->find("169.254.9.2:51820"), std::string::npos) << *sockets;
  EXPECT_EQ(sockets->find("10.7.0.2:51820"), std::string::npos) << *sockets;
  EXPECT_EQ(sockets->find("fe80::9"), std::string::npos) << *sockets;

  ASSERT_FALSE((*node)->IpBatch({"addr del 10.9.0.2/24 dev eth1"}));
  ASSERT_EQ(log.WaitFor('-', "host 10.9.0.2:51820"), first) << log.All();
  EXPECT_EQ(log.All().find("fe80"), std::string::npos);
  sockets = (*node)->Exec({"ss", "-Huan"});
  ASSERT_TRUE(sockets.ok());
  EXPECT_EQ(sockets->find("10.9.0.2:51820"), std::string::npos) << *sockets;

  EXPECT_FALSE(sock->Close());
  manager->Stop();
  manager.reset();  // its threads live in the namespace: gone before it
}

}  // namespace
}  // namespace cv::ice
