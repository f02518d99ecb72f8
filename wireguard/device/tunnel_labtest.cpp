// Two engines in two network namespaces joined by a veth pair ("wan0" on both sides), each over
// a real UDP bind and a real TUN device: the handshake crosses the veth, ping crosses the
// tunnel, and 100 MB over TCP through the tunnel arrive intact. Needs root; skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "tests/lab/netns.h"
#include "wireguard/device/tunnel_lab.h"

namespace cv::wireguard::device {
namespace {

class TunnelLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto tunnel = lab_tunnel::LabTunnel::Create();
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

// 100 MB of pseudo-random bytes over TCP through the tunnel; both ends print the SHA-256.
TEST_F(TunnelLabTest, HundredMegabytesOfTcpArriveIntact) {
  constexpr char kReceiver[] = R"(
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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
  auto received = std::async(std::launch::async, [&] {
    return b().ns->Exec({"python3", "-c", kReceiver, b().tunnel_address});
  });
  auto sent = a().ns->Exec({"python3", "-c", kSender, b().tunnel_address});
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  auto got = received.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, *sent);
  EXPECT_TRUE(got->starts_with("104857600 ")) << *got;
}

}  // namespace
}  // namespace cv::wireguard::device
