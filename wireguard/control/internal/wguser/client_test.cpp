#include "wireguard/control/internal/wguser/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/testsupport/temp_dir.h"
#include "wireguard/control/internal/wguser/fake_engine_testing.h"
#include "wireguard/control/internal/wguser/uapi_text.h"

namespace cv::wireguard::wguser {
namespace {

using testing::FakeEngine;

using namespace std::chrono_literals;

wgtypes::Key KeyOf(std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(32, fill);
  return *wgtypes::NewKey(bytes);
}

std::string Hex(std::uint8_t fill) {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += fmt::format("{:02x}", fill);
  return hex;
}

FindFunc Paths(std::vector<std::string> paths) {
  return [paths] { return base::Result<std::vector<std::string>>(paths); };
}

TEST(ConfigureDeviceTest, SendsTheConfigurationAndReadsTheWholeAnswer) {
  FakeEngine engine({"errno=0\n\n"});
  Client client(engine.Dial(), Paths({"/run/x/other.sock", "/run/x/wg0.sock"}));
  wgtypes::Config config{
      .private_key = KeyOf(0xab),
      .listen_port = 51820,
      .firewall_mark = 0,
      .replace_peers = true,
      .peers = {{.public_key = KeyOf(0x01),
                 .preshared_key = KeyOf(0x02),
                 .endpoint = base::MustParseAddrPort("[fd00::2]:51821"),
                 .persistent_keepalive_interval = 25900ms,
                 .replace_allowed_ips = true,
                 .allowed_ips = {wgtypes::IPNetFromPrefix(base::MustParsePrefix("10.9.0.2/32")),
                                 wgtypes::IPNetFromPrefix(base::MustParsePrefix("fd09::/64"))}},
                {.public_key = KeyOf(0x03), .remove = true, .update_only = true}},
  };
  ASSERT_FALSE(client.ConfigureDevice("wg0", config));
  EXPECT_EQ(engine.dialled(), std::vector<std::string>{"/run/x/wg0.sock"});
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0],
            "set=1\n"
            "private_key=" +
                Hex(0xab) +
                "\n"
                "listen_port=51820\n"
                "fwmark=0\n"
                "replace_peers=true\n"
                "public_key=" +
                Hex(0x01) +
                "\n"
                "preshared_key=" +
                Hex(0x02) +
                "\n"
                "endpoint=[fd00::2]:51821\n"
                "persistent_keepalive_interval=25\n"
                "replace_allowed_ips=true\n"
                "allowed_ip=10.9.0.2/32\n"
                "allowed_ip=fd09::/64\n"
                "public_key=" +
                Hex(0x03) +
                "\n"
                "remove=true\n"
                "update_only=true\n"
                "\n");
}

TEST(ConfigureDeviceTest, Answers) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"success", "errno=0\n\n", ""},
      {"success with white space", "errno=0  \r\n\n", ""},
      {"invalid argument", "errno=-22\n\n", "read: wguser: errno=-22"},
      {"protocol error", "errno=-71\n\n", "read: wguser: errno=-71"},
      {"hang-up without answer", "", "read: wguser: no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine({c.reply});
    Client client(engine.Dial(), Paths({"/run/x/wg0.sock"}));
    base::Error err = client.ConfigureDevice("wg0", wgtypes::Config{.listen_port = 1});
    EXPECT_EQ(err ? err.Message() : "", c.want_error);
  }
}

TEST(ConfigureDeviceTest, RefusesMaskThatIsNotAPrefixBeforeDialling) {
  FakeEngine engine({"errno=0\n\n"});
  Client client(engine.Dial(), Paths({"/run/x/wg0.sock"}));
  wgtypes::Config config{
      .peers = {{.public_key = KeyOf(1),
                 .allowed_ips = {{base::MustParseAddr("10.0.0.0"), {0xff, 0x00, 0xff, 0x00}}}}}};
  base::Error err = client.ConfigureDevice("wg0", config);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "wguser: allowed address 10.0.0.0/ff00ff00 of peer " +
                               KeyOf(1).String() + " has a mask that is not a prefix");
  EXPECT_TRUE(engine.dialled().empty());
}

TEST(WriteConfigTest, Forms) {
  struct Case {
    const char* name;
    wgtypes::Config config;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, "set=1\n\n"},
      {"firewall mark 0 only", {.firewall_mark = 0}, "set=1\nfwmark=0\n\n"},
      {"ipv4 endpoint and cut keepalive",
       {.peers = {{.public_key = KeyOf(4),
                   .endpoint = base::MustParseAddrPort("192.0.2.1:51820"),
                   .persistent_keepalive_interval = 999ms}}},
       "set=1\npublic_key=" + Hex(4) +
           "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=0\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = WriteConfig(c.config);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
}

TEST(DeviceTest, ReadsTheDevice) {
  const std::string reply = "private_key=" + Hex(0x11) + "\n" +
                            "listen_port=51820\n"
                            "fwmark=7\n"
                            "unknown_device_key=1\n"
                            "public_key=" +
                            Hex(0x22) + "\n" + "preshared_key=" + Hex(0x00) + "\n" +
                            "protocol_version=1\n"
                            "endpoint=[fd00::2]:51821\n"
                            "last_handshake_time_sec=1700000000\n"
                            "last_handshake_time_nsec=0\n"
                            "tx_bytes=1234\n"
                            "rx_bytes=5678\n"
                            "persistent_keepalive_interval=25\n"
                            "allowed_ip=10.9.0.2/32\n"
                            "allowed_ip=fd09::1/64\n"
                            "public_key=" +
                            Hex(0x33) + "\n" +
                            "last_handshake_time_sec=0\n"
                            "last_handshake_time_nsec=0\n"
                            "errno=0\n"
                            "\n";
  FakeEngine engine({reply});
  Client client(engine.Dial(), Paths({"/run/x/wg0.sock"}));
  auto device = client.Device("wg0");
  ASSERT_TRUE(device.ok()) << device.error().Message();
  EXPECT_EQ(engine.requests(), std::vector<std::string>{"get=1\n\n"});
  EXPECT_EQ(device->name, "wg0");
  EXPECT_EQ(device->type, wgtypes::DeviceType::kUserspace);
  EXPECT_EQ(device->private_key, KeyOf(0x11));
  EXPECT_EQ(device->public_key, KeyOf(0x11).PublicKey());
  EXPECT_EQ(device->listen_port, 51820);
  EXPECT_EQ(device->firewall_mark, 7);
  ASSERT_EQ(device->peers.size(), 2u);
  const wgtypes::Peer& first = device->peers[0];
  EXPECT_EQ(first.public_key, KeyOf(0x22));
  EXPECT_TRUE(first.preshared_key.IsZero());
  EXPECT_EQ(first.protocol_version, 1);
  EXPECT_EQ(first.endpoint, base::MustParseAddrPort("[fd00::2]:51821"));
  // A handshake on a whole second is kept.
  EXPECT_EQ(first.last_handshake_time, base::Time::FromUnix(1700000000, 0));
  EXPECT_EQ(first.transmit_bytes, 1234);
  EXPECT_EQ(first.receive_bytes, 5678);
  EXPECT_EQ(first.persistent_keepalive_interval, 25s);
  ASSERT_EQ(first.allowed_ips.size(), 2u);
  EXPECT_EQ(first.allowed_ips[0].String(), "10.9.0.2/32");
  EXPECT_EQ(first.allowed_ips[1].String(), "fd09::/64");
  const wgtypes::Peer& second = device->peers[1];
  EXPECT_TRUE(second.last_handshake_time.IsZero());
  EXPECT_FALSE(second.endpoint.has_value());
}

TEST(DeviceTest, Failures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_error;
  };
  const Case cases[] = {
      {"errno", "errno=-5\n\n", "read: wguser: errno=-5"},
      {"two equals", "listen_port=1=2\n\n", "wguser: invalid key=value pair: \"listen_port=1=2\""},
      {"no equals", "listen_port\n\n", "wguser: invalid key=value pair: \"listen_port\""},
      {"bad number", "listen_port=x\nfwmark=y\n\n",
       "wguser: invalid listen_port value: not a decimal number"},
      {"bad key keeps the secret out", "private_key=" + Hex(0x11).substr(2) + "zz\n\n",
       "wguser: invalid private_key value: not 64 hexadecimal digits"},
      {"bad allowed ip", "public_key=" + Hex(1) + "\nallowed_ip=10.0.0.0/33\n\n",
       "wguser: invalid allowed_ip \"10.0.0.0/33\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine({c.reply});
    Client client(engine.Dial(), Paths({"/run/x/wg0.sock"}));
    auto device = client.Device("wg0");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().Message().substr(0, c.want_error.size()), c.want_error);
  }
}

TEST(DeviceTest, UnknownNameIsNotExist) {
  FakeEngine engine({});
  Client client(engine.Dial(), Paths({"/run/x/wg0.sock"}));
  EXPECT_EQ(client.Device("wg1").error(), wginternal::ErrNotExist);
  EXPECT_EQ(client.ConfigureDevice("wg1", {}), wginternal::ErrNotExist);
  EXPECT_TRUE(engine.dialled().empty());
}

TEST(DeviceNameTest, LastElementWithoutExtension) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/run/corvanet/wireguard/wg0.sock", "wg0"},
      {"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard\\corva0", "corva0"},
      {"/run/x/wg.v2.sock", "wg.v2"},
      {"wg0", "wg0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DeviceName(c.path), c.want);
  }
}

// The default dial and find against a real UAPI listener.
TEST(NewTest, FindsAndDialsEnginesInTheSocketFolder) {
  testsupport::TempDir temp("wguser");
  ASSERT_TRUE(temp.ok());
  const std::string root = temp.path().string();
  const std::string dir = root + "/wireguard";
  auto listener = ipc::UAPIListenAt(dir + "/wg7.sock");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  std::thread server([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn.ok());
    std::string request;
    std::uint8_t buf[64];
    while (request.find("\n\n") == std::string::npos) {
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      request.append(reinterpret_cast<char*>(buf), *n);
    }
    const std::string reply = "listen_port=4242\nerrno=0\n\n";
    ASSERT_FALSE(
        (*conn)->Write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}));
    (*conn)->Close();
  });
  auto client = New(dir);
  auto device = client->Device("wg7");
  server.join();
  ASSERT_TRUE(device.ok()) << device.error().Message();
  EXPECT_EQ(device->listen_port, 4242);
  EXPECT_TRUE(device->public_key.IsZero());
  EXPECT_EQ(New(root + "/missing")->Device("wg7").error(), wginternal::ErrNotExist);
  EXPECT_TRUE((*listener)->Close().ok());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace cv::wireguard::wguser
