#include "wireguard/control/internal/wgwindows/client.h"

#include <gtest/gtest.h>

#include "wireguard/control/internal/wgwindows/internal/ioctl/ioctl.h"

namespace cv::wireguard::wgwindows {
namespace {

using namespace std::chrono_literals;

wgtypes::Key KeyOf(std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(32, fill);
  return *wgtypes::NewKey(bytes);
}

// A driver with adapters and one configuration buffer that every handle serves.
struct FakeState {
  std::map<std::string, std::string> adapters{};
  int listings = 0;
  std::vector<std::uint8_t> config{};    // what Get answers
  std::vector<std::size_t> get_sizes{};  // the buffer sizes Get was given
  std::vector<std::uint8_t> set{};       // what Set received
  std::map<std::string, base::Error> open_errors{};
};

class FakeHandle final : public DriverHandle {
 public:
  explicit FakeHandle(FakeState& state) : state_(state) {}
  base::Result<std::size_t> Get(std::span<std::uint8_t> out) override {
    state_.get_sizes.push_back(out.size());
    if (out.size() < state_.config.size()) return MoreData(state_.config.size());
    std::copy(state_.config.begin(), state_.config.end(), out.begin());
    return state_.config.size();
  }
  base::Error Set(std::span<const std::uint8_t> in) override {
    state_.set.assign(in.begin(), in.end());
    return {};
  }

 private:
  FakeState& state_;
};

class FakeDriver final : public Driver {
 public:
  explicit FakeDriver(FakeState& state) : state_(state) {}
  base::Result<std::map<std::string, std::string>> ListAdapters() override {
    ++state_.listings;
    return state_.adapters;
  }
  base::Result<std::unique_ptr<DriverHandle>> Open(const std::string& path) override {
    if (auto it = state_.open_errors.find(path); it != state_.open_errors.end()) return it->second;
    return std::unique_ptr<DriverHandle>(std::make_unique<FakeHandle>(state_));
  }

 private:
  FakeState& state_;
};

std::vector<std::uint8_t> SampleConfig(std::size_t padding) {
  ioctl::ConfigBuilder builder;
  ioctl::Key private_key;
  private_key.fill(0x11);
  builder.AppendInterface({.flags = ioctl::kInterfaceHasPrivateKey | ioctl::kInterfaceHasListenPort,
                           .listen_port = 51820,
                           .private_key = private_key,
                           .peer_count = 1});
  ioctl::Peer peer{.flags = ioctl::kPeerHasPublicKey | ioctl::kPeerHasEndpoint |
                            ioctl::kPeerHasPersistentKeepalive | ioctl::kPeerHasProtocolVersion,
                   .protocol_version = 1,
                   .persistent_keepalive = 25,
                   .tx_bytes = 10,
                   .rx_bytes = 20,
                   // 2023-11-14T22:13:20Z plus 0.5 s
                   .last_handshake = 116444736000000000 + 17000000000000000 + 5000000,
                   .allowed_ips_count = 3};
  peer.public_key.fill(0x22);
  EXPECT_FALSE(peer.endpoint.SetIP(base::MustParseAddr("2001:db8::7"), 51821));
  builder.AppendPeer(peer);
  ioctl::AllowedIP v4{.address_family = ioctl::kAFInet, .cidr = 24};
  v4.address[0] = 10;
  builder.AppendAllowedIP(v4);
  builder.AppendAllowedIP({.address = base::MustParseAddr("fd00::").As16(),
                           .address_family = ioctl::kAFInet6,
                           .cidr = 48});
  builder.AppendAllowedIP({.address_family = 99});
  auto bytes = builder.Interface();
  std::vector<std::uint8_t> config(bytes.begin(), bytes.end());
  config.resize(config.size() + padding, 0);
  return config;
}

TEST(WgwindowsTest, WithoutTheDriverEveryNameIsNotExist) {
  auto client = New();
  EXPECT_EQ(client->Device("corva0").error(), wginternal::ErrNotExist);
  EXPECT_EQ(client->ConfigureDevice("corva0", {}), wginternal::ErrNotExist);
  auto devices = client->Devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices->empty());
}

TEST(WgwindowsTest, ReadsAndGrowsTheBufferAsTheDriverAsks) {
  FakeState state{.adapters = {{"corva0", "\\\\?\\SWD#WireGuard#corva0"}},
                  .config = SampleConfig(600)};
  Client client(std::make_unique<FakeDriver>(state));
  auto device = client.Device("corva0");
  ASSERT_TRUE(device.ok()) << device.error().Message();
  const std::size_t needed = state.config.size();
  EXPECT_EQ(state.get_sizes, (std::vector<std::size_t>{512, needed}));
  EXPECT_EQ(state.listings, 1);

  EXPECT_EQ(device->name, "corva0");
  EXPECT_EQ(device->type, wgtypes::DeviceType::kWindowsKernel);
  EXPECT_EQ(device->private_key, KeyOf(0x11));
  EXPECT_TRUE(device->public_key.IsZero());  // not flagged
  EXPECT_EQ(device->listen_port, 51820);
  ASSERT_EQ(device->peers.size(), 1u);
  const wgtypes::Peer& peer = device->peers[0];
  EXPECT_EQ(peer.public_key, KeyOf(0x22));
  EXPECT_EQ(peer.endpoint, base::MustParseAddrPort("[2001:db8::7]:51821"));
  EXPECT_EQ(peer.persistent_keepalive_interval, 25s);
  EXPECT_EQ(peer.protocol_version, 1);
  EXPECT_EQ(peer.transmit_bytes, 10);
  EXPECT_EQ(peer.receive_bytes, 20);
  EXPECT_EQ(peer.last_handshake_time, base::Time::FromUnix(1700000000, 500000000));
  ASSERT_EQ(peer.allowed_ips.size(), 3u);
  EXPECT_EQ(peer.allowed_ips[0].String(), "10.0.0.0/24");
  EXPECT_EQ(peer.allowed_ips[1].String(), "fd00::/48");
  EXPECT_FALSE(peer.allowed_ips[2].ip.IsValid());  // unknown family: empty address and mask
  EXPECT_TRUE(peer.allowed_ips[2].mask.empty());

  // The next read starts with the size that the last one needed; the cache is kept.
  ASSERT_TRUE(client.Device("corva0").ok());
  EXPECT_EQ(state.get_sizes.back(), needed);
  EXPECT_EQ(state.get_sizes.size(), 3u);
  EXPECT_EQ(state.listings, 1);
}

TEST(WgwindowsTest, ConfiguresWithTheDriverRecords) {
  FakeState state{.adapters = {{"corva0", "path0"}}};
  Client client(std::make_unique<FakeDriver>(state));
  wgtypes::Config config{
      .private_key = KeyOf(0x33),
      .listen_port = 0x1ca6d,  // cut to 16 bits
      .firewall_mark = 42,
      .replace_peers = true,
      .peers = {{.public_key = KeyOf(0x44),
                 .update_only = true,
                 .endpoint = base::MustParseAddrPort("[::ffff:192.0.2.9]:51821"),
                 .persistent_keepalive_interval = 25900ms,
                 .replace_allowed_ips = true,
                 .allowed_ips = {wgtypes::IPNetFromPrefix(base::MustParsePrefix("10.9.0.0/16"))}}},
  };
  ASSERT_FALSE(client.ConfigureDevice("corva0", config));
  ASSERT_EQ(state.set.size(), ioctl::kInterfaceSize + ioctl::kPeerSize + ioctl::kAllowedIPSize);

  ioctl::ConfigReader reader(state.set);
  auto interface = reader.ReadInterface();
  ASSERT_TRUE(interface.ok());
  EXPECT_EQ(interface->flags, ioctl::kInterfaceReplacePeers | ioctl::kInterfaceHasPrivateKey |
                                  ioctl::kInterfaceHasListenPort);
  EXPECT_EQ(interface->listen_port, 0xca6d);
  EXPECT_EQ(interface->private_key[0], 0x33);
  EXPECT_EQ(interface->peer_count, 1u);
  auto peer = reader.FirstPeer();
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->flags, ioctl::kPeerHasPublicKey | ioctl::kPeerReplaceAllowedIPs |
                             ioctl::kPeerUpdateOnly | ioctl::kPeerHasEndpoint |
                             ioctl::kPeerHasPersistentKeepalive);
  EXPECT_EQ(peer->endpoint.family, ioctl::kAFInet);  // IPv4-mapped goes as IPv4
  EXPECT_EQ(peer->endpoint.IP(), base::MustParseAddr("192.0.2.9"));
  EXPECT_EQ(peer->persistent_keepalive, 25);
  auto allowed = reader.FirstAllowedIP();
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->address_family, ioctl::kAFInet);
  EXPECT_EQ(allowed->cidr, 16);
  // Every byte is accounted for: no field carries the firewall mark.
  EXPECT_EQ(std::count(state.set.begin(), state.set.end(), std::uint8_t{42}), 0);
}

TEST(WgwindowsTest, RefusesWhatCannotBeSentFaithfully) {
  struct Case {
    const char* name;
    wgtypes::PeerConfig peer;
    std::string want;
  };
  const Case cases[] = {
      {"mask not a prefix",
       {.public_key = KeyOf(1),
        .allowed_ips = {{base::MustParseAddr("10.0.0.0"), {0xff, 0, 0xff, 0}}}},
       "wgwindows: allowed address 10.0.0.0/ff00ff00 has a mask that is not a prefix"},
      {"endpoint without address",
       {.public_key = KeyOf(1), .endpoint = base::AddrPort()},
       "wgwindows: endpoint invalid AddrPort of peer " + KeyOf(1).String() +
           ": The parameter is incorrect."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState state{.adapters = {{"corva0", "path0"}}};
    Client client(std::make_unique<FakeDriver>(state));
    base::Error err = client.ConfigureDevice("corva0", {.peers = {c.peer}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(state.set.empty());
  }
}

TEST(WgwindowsTest, OpeningThroughTheCache) {
  FakeState state{.adapters = {{"corva0", "old"}}};
  Client client(std::make_unique<FakeDriver>(state));
  ASSERT_FALSE(client.ConfigureDevice("corva0", {}));
  EXPECT_EQ(state.listings, 1);

  // A cached path that is gone is reported as such.
  state.open_errors["old"] = ErrFileNotFound;
  EXPECT_EQ(client.ConfigureDevice("corva0", {}), ErrFileNotFound);
  EXPECT_EQ(state.listings, 1);

  // Another failure of a cached path is tried again with a fresh listing.
  state.open_errors["old"] = base::Error::New("The device is not ready.");
  state.adapters = {{"corva0", "new"}};
  EXPECT_FALSE(client.ConfigureDevice("corva0", {}));
  EXPECT_EQ(state.listings, 2);

  EXPECT_EQ(client.Device("other").error(), wginternal::ErrNotExist);
  EXPECT_EQ(state.listings, 3);
}

}  // namespace
}  // namespace cv::wireguard::wgwindows
