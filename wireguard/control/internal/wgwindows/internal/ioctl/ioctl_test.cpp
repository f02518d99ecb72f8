#include "wireguard/control/internal/wgwindows/internal/ioctl/ioctl.h"

#include <gtest/gtest.h>

namespace cv::wireguard::ioctl {
namespace {

Key Filled(std::uint8_t value) {
  Key key;
  key.fill(value);
  return key;
}

std::uint64_t LittleEndianAt(std::span<const std::uint8_t> buffer, std::size_t offset,
                             std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{buffer[offset + i]} << (8 * i);
  return value;
}

struct Layout {
  std::vector<std::uint8_t> buffer;
};

// An interface with two peers: the first with two allowed addresses, the second with none.
Layout BuildSample() {
  ConfigBuilder builder;
  builder.Preallocate(kInterfaceSize + 2 * kPeerSize + 2 * kAllowedIPSize);
  builder.AppendInterface({.flags = kInterfaceHasPrivateKey | kInterfaceHasListenPort,
                           .listen_port = 51820,
                           .private_key = Filled(0xa1),
                           .public_key = Filled(0xb2),
                           .peer_count = 2});
  Peer first{.flags = kPeerHasPublicKey | kPeerHasEndpoint | kPeerHasPersistentKeepalive,
             .protocol_version = 1,
             .public_key = Filled(0xc3),
             .preshared_key = Filled(0xd4),
             .persistent_keepalive = 25,
             .endpoint = {},
             .tx_bytes = 0x0102030405060708,
             .rx_bytes = 99,
             .last_handshake = 133000000000000000,
             .allowed_ips_count = 2};
  EXPECT_FALSE(first.endpoint.SetIP(base::MustParseAddr("192.0.2.7"), 51821));
  builder.AppendPeer(first);
  AllowedIP v4{.address = {}, .address_family = kAFInet, .cidr = 24};
  v4.address[0] = 10;
  v4.address[1] = 9;
  builder.AppendAllowedIP(v4);
  AllowedIP v6{
      .address = base::MustParseAddr("fd09::").As16(), .address_family = kAFInet6, .cidr = 64};
  builder.AppendAllowedIP(v6);
  builder.AppendPeer({.flags = kPeerHasPublicKey | kPeerRemove, .public_key = Filled(0xe5)});
  auto span = builder.Interface();
  return {std::vector<std::uint8_t>(span.begin(), span.end())};
}

TEST(ConfigBuilderTest, LaysOutRecords) {
  const Layout sample = BuildSample();
  ASSERT_EQ(sample.buffer.size(), kInterfaceSize + 2 * kPeerSize + 2 * kAllowedIPSize);
  constexpr std::size_t kPeer1 = kInterfaceSize;
  constexpr std::size_t kAllowed1 = kPeer1 + kPeerSize;
  constexpr std::size_t kPeer2 = kAllowed1 + 2 * kAllowedIPSize;
  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t size;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"interface flags", 0, 4, kInterfaceHasPrivateKey | kInterfaceHasListenPort},
      {"listen port", 4, 2, 51820},
      {"private key", 6, 1, 0xa1},
      {"private key end", 37, 1, 0xa1},
      {"public key", 38, 1, 0xb2},
      {"alignment", 70, 2, 0},
      {"peer count", 72, 4, 2},
      {"peer flags", kPeer1, 4, kPeerHasPublicKey | kPeerHasEndpoint | kPeerHasPersistentKeepalive},
      {"protocol version", kPeer1 + 4, 4, 1},
      {"peer public key", kPeer1 + 8, 1, 0xc3},
      {"preshared key", kPeer1 + 40, 1, 0xd4},
      {"keepalive", kPeer1 + 72, 2, 25},
      {"endpoint family", kPeer1 + 76, 2, kAFInet},
      {"endpoint port, network order", kPeer1 + 78, 2, 0x6dca},  // 51821 = 0xca6d
      {"endpoint address", kPeer1 + 80, 4, 0x070200c0},
      {"endpoint zero tail", kPeer1 + 84, 8, 0},
      {"tx bytes", kPeer1 + 104, 8, 0x0102030405060708},
      {"rx bytes", kPeer1 + 112, 8, 99},
      {"last handshake", kPeer1 + 120, 8, 133000000000000000},
      {"allowed count", kPeer1 + 128, 4, 2},
      {"allowed v4 address", kAllowed1, 4, 0x090a},
      {"allowed v4 family", kAllowed1 + 16, 2, kAFInet},
      {"allowed v4 cidr", kAllowed1 + 18, 1, 24},
      {"allowed v6 family", kAllowed1 + kAllowedIPSize + 16, 2, kAFInet6},
      {"allowed v6 cidr", kAllowed1 + kAllowedIPSize + 18, 1, 64},
      {"second peer flags", kPeer2, 4, kPeerHasPublicKey | kPeerRemove},
      {"second peer key", kPeer2 + 8, 1, 0xe5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LittleEndianAt(sample.buffer, c.offset, c.size), c.want);
  }
}

TEST(ConfigReaderTest, WalksWhatTheBuilderLaidOut) {
  const Layout sample = BuildSample();
  ConfigReader reader(sample.buffer);
  auto interface = reader.ReadInterface();
  ASSERT_TRUE(interface.ok());
  EXPECT_EQ(interface->listen_port, 51820);
  EXPECT_EQ(interface->private_key, Filled(0xa1));
  EXPECT_EQ(interface->peer_count, 2u);

  auto first = reader.FirstPeer();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->public_key, Filled(0xc3));
  EXPECT_EQ(first->endpoint.IP(), base::MustParseAddr("192.0.2.7"));
  EXPECT_EQ(first->endpoint.Port(), 51821);
  EXPECT_EQ(first->last_handshake, 133000000000000000u);
  auto v4 = reader.FirstAllowedIP();
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->cidr, 24);
  auto v6 = reader.NextAllowedIP();
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->address_family, kAFInet6);
  EXPECT_FALSE(reader.NextAllowedIP().ok());  // the count is 2

  // The second peer is found past the first one's allowed addresses, read or not.
  auto second = reader.NextPeer();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->public_key, Filled(0xe5));
  EXPECT_EQ(second->flags, kPeerHasPublicKey | kPeerRemove);
  EXPECT_FALSE(reader.FirstAllowedIP().ok());  // it has none
  EXPECT_FALSE(reader.NextPeer().ok());        // nothing follows
}

TEST(ConfigReaderTest, RefusesRecordsPastTheEnd) {
  const Layout sample = BuildSample();
  struct Case {
    const char* name;
    std::size_t length;
    int reads;  // interface, first peer, first allowed, second allowed, second peer
  };
  const Case cases[] = {
      {"no interface", kInterfaceSize - 1, 0},
      {"cut first peer", kInterfaceSize + kPeerSize - 1, 1},
      {"cut allowed address", kInterfaceSize + kPeerSize + kAllowedIPSize - 1, 2},
      {"cut second peer", sample.buffer.size() - 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigReader reader(std::span(sample.buffer).first(c.length));
    const bool results[] = {reader.ReadInterface().ok(), reader.FirstPeer().ok(),
                            reader.FirstAllowedIP().ok(), reader.NextAllowedIP().ok(),
                            reader.NextPeer().ok()};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i], i < c.reads) << "read " << i;
  }
}

TEST(RawSockaddrInetTest, SetIP) {
  struct Case {
    const char* name;
    base::Addr ip;
    std::uint16_t want_family;
    base::Addr want_ip;
  };
  const Case cases[] = {
      {"ipv4", base::MustParseAddr("192.0.2.1"), kAFInet, base::MustParseAddr("192.0.2.1")},
      {"ipv4-mapped is sent as ipv4", base::MustParseAddr("::ffff:192.0.2.1"), kAFInet,
       base::MustParseAddr("192.0.2.1")},
      {"ipv6", base::MustParseAddr("2001:db8::5"), kAFInet6, base::MustParseAddr("2001:db8::5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSockaddrInet address;
    ASSERT_FALSE(address.SetIP(c.ip, 0x1234));
    EXPECT_EQ(address.family, c.want_family);
    EXPECT_EQ(address.IP(), c.want_ip);
    EXPECT_EQ(address.Port(), 0x1234);
    EXPECT_EQ(address.data[0], 0x12);  // network byte order
  }
  RawSockaddrInet address;
  EXPECT_EQ(address.SetIP(base::Addr(), 1), ErrInvalidParameter);
  EXPECT_EQ(address.family, 0);
  EXPECT_FALSE(address.IP().IsValid());
}

}  // namespace
}  // namespace cv::wireguard::ioctl
