// Two engines in two network namespaces joined by a veth pair ("wan0" on both sides), each over
// a real UDP bind and a real TUN device: the handshake crosses the veth, ping crosses the
// tunnel, 100 MB over TCP through the tunnel arrive intact over IPv4 and IPv6 at tunnel MTUs
// 1280 and 1420 with and without TUN offloads, and a UDP stream loses no more than on the raw
// veth. Needs root; skipped otherwise.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

#include "tests/lab/netns.h"
#include "wireguard/device/tunnel_lab.h"

namespace cv::wireguard::device {
namespace {

class TunnelLabTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(const lab_tunnel::LabTunnelOptions& options) {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto tunnel = lab_tunnel::LabTunnel::Create({}, options);
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
    tunnel_ = std::move(tunnel).value();
  }
  void TearDown() override { tunnel_.reset(); }

  lab_tunnel::LabEngine& a() { return tunnel_->a(); }
  lab_tunnel::LabEngine& b() { return tunnel_->b(); }

  std::unique_ptr<lab_tunnel::LabTunnel> tunnel_;
};

TEST_F(TunnelLabTest, PingCrossesTheTunnel) {
  auto ping = a().ns->Exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", b().tunnel_address});
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  auto back = b().ns->Exec({"ping", "-c", "1", "-W", "2", a().tunnel_address});
  ASSERT_TRUE(back.ok()) << back.error().Message();

  const auto peer = a().device->LookupPeer(b().key.PublicKey());
  ASSERT_NE(peer, nullptr);
  EXPECT_NE(peer->last_handshake_nano.load(), 0);
  EXPECT_GT(peer->rx_bytes.load(), 0u);
}

struct TransferCase {
  const char* name;
  bool ipv6;
  int mtu;
  tun::Offloads offloads;
};

class TunnelTransferLabTest : public TunnelLabTest,
                              public ::testing::WithParamInterface<TransferCase> {
 protected:
  void SetUp() override { Start({.mtu = GetParam().mtu, .offloads = GetParam().offloads}); }
};

// 100 MB of pseudo-random bytes over TCP through the tunnel; both ends print the SHA-256.
TEST_P(TunnelTransferLabTest, HundredMegabytesOfTcpArriveIntact) {
  constexpr char kReceiver[] = R"(
import hashlib, socket, sys
s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5001)); s.listen(1); s.settimeout(60)
c, _ = s.accept(); c.settimeout(60)
h = hashlib.sha256(); n = 0
while True:
    d = c.recv(1 << 16)
    if not d: break
    h.update(d); n += len(d)
print(n, h.hexdigest())
)";
  constexpr char kSender[] = R"(
import hashlib, random, socket, sys, time
rng = random.Random(6); h = hashlib.sha256()
for attempt in range(50):
    try:
        c = socket.create_connection((sys.argv[1], 5001), timeout=60); break
    except OSError:
        time.sleep(0.1)
n = 0
for _ in range(100):
    block = rng.randbytes(1 << 20)
    c.sendall(block); h.update(block); n += len(block)
c.shutdown(socket.SHUT_WR); c.recv(1); c.close()
print(n, h.hexdigest())
)";
  const std::string to = GetParam().ipv6 ? b().tunnel_address6 : b().tunnel_address;
  auto received = std::async(std::launch::async, [&] {
    return b().ns->Exec({"python3", "-c", kReceiver, to});
  });
  auto sent = a().ns->Exec({"python3", "-c", kSender, to});
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  auto got = received.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, *sent);
  EXPECT_TRUE(got->starts_with("104857600 ")) << *got;
}

INSTANTIATE_TEST_SUITE_P(
    AddressesMTUsAndOffloads, TunnelTransferLabTest,
    ::testing::Values(TransferCase{"IPv4Mtu1420", false, 1420, tun::Offloads::kOn},
                      TransferCase{"IPv4Mtu1280", false, 1280, tun::Offloads::kOn},
                      TransferCase{"IPv6Mtu1420", true, 1420, tun::Offloads::kOn},
                      TransferCase{"IPv6Mtu1280", true, 1280, tun::Offloads::kOn},
                      TransferCase{"IPv4Mtu1420OffloadsOff", false, 1420, tun::Offloads::kOff}),
    [](const ::testing::TestParamInfo<TransferCase>& info) {
      return std::string(info.param.name);
    });

constexpr char kUdpRate[] = "20M";

// An iperf3 server in a namespace, as a daemon, stopped by its process id.
class IperfServer {
 public:
  explicit IperfServer(const lab::Netns& ns)
      : pidfile_(fmt::format("/tmp/cv-iperf3-{}-{}.pid", ::getpid(), ns.name())) {
    started_ = ns.Exec({"iperf3", "-s", "-D", "-I", pidfile_});
  }
  ~IperfServer() {
    std::ifstream file(pidfile_);
    pid_t pid = 0;
    if (file >> pid && pid > 0) ::kill(pid, SIGTERM);
    std::remove(pidfile_.c_str());
  }
  const base::Result<std::string>& started() const { return started_; }

 private:
  std::string pidfile_;
  base::Result<std::string> started_ = base::Error::New("not started");
};

// iperf3's UDP stream from a namespace to the server at address to: the lost and the sent
// datagrams.
struct UdpLoss {
  std::int64_t lost = 0;
  std::int64_t packets = 0;
};

base::Result<UdpLoss> UdpStream(const lab_tunnel::LabEngine& from, const std::string& to) {
  base::Result<std::string> report = base::Error::New("iperf3 did not run");
  // The daemon needs a moment to listen; the client retries until it is there.
  for (int attempt = 0; attempt < 50; ++attempt) {
    report = from.ns->Exec({"timeout", "30", "iperf3", "-c", to, "--connect-timeout", "1000", "-u",
                            "-b", kUdpRate, "-l", "1200", "-t", "2", "-J"});
    if (report.ok()) break;
    ::usleep(100'000);
  }
  if (!report.ok()) return report.error();
  const base::Json sum = base::Json::parse(*report).at("end").at("sum");
  return UdpLoss{sum.at("lost_packets").get<std::int64_t>(), sum.at("packets").get<std::int64_t>()};
}

// At a rate that the raw veth carries, the tunnel loses about what it loses. A loaded machine
// drops datagrams at the sockets when a receiver waits for a CPU, so the margin is a tenth of
// the stream and a round may be repeated, twice at most: what this catches is a path that loses
// datagrams of its own, in every round.
TEST_F(TunnelLabTest, UdpStreamLosesNoMoreThanTheRawPath) {
  if (::access("/usr/bin/iperf3", X_OK) != 0) GTEST_SKIP() << "iperf3 is not installed";
  ASSERT_TRUE(a().ns->Exec({"ping", "-c", "1", "-W", "5", b().tunnel_address}).ok());
  IperfServer server(*b().ns);
  ASSERT_TRUE(server.started().ok()) << server.started().error().Message();
  std::vector<std::string> rounds;
  for (int round = 0; round < 3; ++round) {
    auto raw = UdpStream(a(), b().wan_address);
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    auto tunnel = UdpStream(a(), b().tunnel_address);
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
    ASSERT_GT(tunnel->packets, 2'000);
    if (tunnel->lost <= raw->lost + tunnel->packets / 10) return;
    rounds.push_back(fmt::format("raw lost {} of {}, tunnel lost {} of {}", raw->lost, raw->packets,
                                 tunnel->lost, tunnel->packets));
  }
  ADD_FAILURE() << fmt::format("{}", fmt::join(rounds, "; "));
}

}  // namespace
}  // namespace cv::wireguard::device
