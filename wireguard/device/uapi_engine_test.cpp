#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "wireguard/conn/memory_bind.h"
#include "wireguard/device/engine_testing.h"

namespace cv::wireguard::device {
namespace {

using testing_util::FakeTun;
using testing_util::IPv4Packet;
using testing_util::Packet;

// The value of the first "key=" line of a get reply, or "".
std::string Value(const std::string& get, const std::string& key) {
  const std::size_t at = get.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 2;
  return get.substr(start, get.find('\n', start) - start);
}

// Two running engines configured only through the UAPI: the peers start at the end of their
// blocks, the packet crosses, and the get reports the handshake and the counters.
TEST(UAPIEngineTest, EnginesConfiguredOverUAPIExchangeTrafficAndReportIt) {
  conn::MemoryBindPair binds = conn::NewMemoryBindPair();
  auto tun_a = std::make_shared<FakeTun>();
  auto tun_b = std::make_shared<FakeTun>();
  auto a = NewDevice(tun_a, std::move(binds.first), Logger{});
  auto b = NewDevice(tun_b, std::move(binds.second), Logger{});
  ASSERT_FALSE(a->Up());
  ASSERT_FALSE(b->Up());
  const NoisePrivateKey key_a = NewPrivateKey().value();
  const NoisePrivateKey key_b = NewPrivateKey().value();
  const std::string psk = base::HexLower(NewPrivateKey().value());

  base::Error err =
      a->IpcSet("private_key=" + base::HexLower(key_a) +
                "\nlisten_port=51820\npublic_key=" + base::HexLower(key_b.PublicKey()) +
                "\npreshared_key=" + psk + "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n");
  ASSERT_FALSE(err) << err.Message();
  err = b->IpcSet("private_key=" + base::HexLower(key_b) + "\nlisten_port=51821\npublic_key=" +
                  base::HexLower(key_a.PublicKey()) + "\npreshared_key=" + psk +
                  "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n");
  ASSERT_FALSE(err) << err.Message();

  const Packet payload(100, 0xab);
  tun_a->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", payload));
  const auto received = tun_b->Written();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, IPv4Packet("10.0.0.1", "10.0.0.2", payload));

  const std::string get = "\n" + a->IpcGet().value();
  EXPECT_EQ(Value(get, "listen_port"), "51820");
  EXPECT_EQ(Value(get, "endpoint"), "192.0.2.2:51821");
  EXPECT_NE(Value(get, "last_handshake_time_sec"), "0");
  EXPECT_NE(Value(get, "tx_bytes"), "0");
  EXPECT_NE(Value(get, "rx_bytes"), "0");
  b->Close();
  a->Close();
}

}  // namespace
}  // namespace cv::wireguard::device
