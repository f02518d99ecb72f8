#include "pkg/stun/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "pkg/stun/attributes.h"
#include "pkg/stun/rfc5769_vectors.h"

namespace cv::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MessageTest, RFC5769RequestDecodesAndVerifies) {
  auto m = Message::Decode(testdata::kRequest);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Type(), kBindingRequest);
  EXPECT_EQ(m->Method(), kMethodBinding);
  EXPECT_EQ(m->Class(), Class::kRequest);
  EXPECT_EQ(*GetUsername(*m), "evtj:h6vY");
  PriorityAttr priority;
  ASSERT_FALSE(priority.GetFrom(*m));
  EXPECT_EQ(priority.value, 0x6e0001ffu);
  ICEControlledAttr controlled;
  ASSERT_FALSE(controlled.GetFrom(*m));
  EXPECT_EQ(controlled.value, 0x932ff9b151263b36u);
  EXPECT_FALSE(m->CheckMessageIntegrity(testdata::kPassword));
  EXPECT_FALSE(m->CheckFingerprint());
  EXPECT_TRUE(m->CheckMessageIntegrity("wrong").Is(ErrIntegrityMismatch));
}

TEST(MessageTest, RFC5769ResponsesGiveTheirMappedAddress) {
  struct Case {
    const char* name;
    std::span<const std::uint8_t> bytes;
    const char* want;
  };
  const Case cases[] = {
      {"IPv4", testdata::kResponseIPv4, "192.0.2.1:32853"},
      {"IPv6", testdata::kResponseIPv6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Message::Decode(c.bytes);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->Class(), Class::kSuccess);
    XorMappedAddress mapped;
    ASSERT_FALSE(mapped.GetFrom(*m));
    EXPECT_EQ(mapped.addr.String(), c.want);
    EXPECT_FALSE(m->CheckMessageIntegrity(testdata::kPassword));
    EXPECT_FALSE(m->CheckFingerprint());
    EXPECT_TRUE(IsMessage(c.bytes));

    // The mapped address written back gives the vector's bytes.
    Message again = Message::WithTransactionID(m->Type(), m->ID());
    ASSERT_FALSE(XorMappedAddress{mapped.addr}.AddTo(again));
    EXPECT_EQ(
        Bytes(again.Get(kAttrXorMappedAddress)->begin(), again.Get(kAttrXorMappedAddress)->end()),
        Bytes(m->Get(kAttrXorMappedAddress)->begin(), m->Get(kAttrXorMappedAddress)->end()));
  }
}

TEST(MessageTest, AFlippedByteFailsACheck) {
  // Any byte of the vector flipped: the message is refused, or integrity or fingerprint fails.
  for (std::size_t i = 0; i < testdata::kRequest.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bytes(testdata::kRequest.begin(), testdata::kRequest.end());
    bytes[i] ^= 0x01;
    auto m = Message::Decode(bytes);
    if (!m.ok()) continue;
    const bool integrity_ok = !m->CheckMessageIntegrity(testdata::kPassword);
    const bool fingerprint_ok = !m->CheckFingerprint();
    EXPECT_FALSE(integrity_ok && fingerprint_ok);
  }
}

TEST(MessageTest, DecodeRefusesWhatTheRFCRefuses) {
  Bytes good(testdata::kResponseIPv4.begin(), testdata::kResponseIPv4.end());
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than a header", Bytes(good.begin(), good.begin() + 19)});
  Bytes top = good;
  top[0] |= 0x80;
  cases.push_back({"top bits of the type", top});
  Bytes cookie = good;
  cookie[4] ^= 0xff;
  cases.push_back({"no magic cookie", cookie});
  Bytes longer = good;
  longer.insert(longer.end(), {0, 0, 0, 0});
  cases.push_back({"length field short of the datagram", longer});
  Bytes odd = good;
  odd[3] = static_cast<std::uint8_t>(odd[3] - 2);
  odd.resize(odd.size() - 2);
  cases.push_back({"length not a multiple of 4", odd});
  // A header with one attribute whose length runs past the end.
  Bytes bound = {0x01, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1,    2,    3,   4,   5,   6,
                 7,    8,    9,    10,   11,   12,   0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'};
  cases.push_back({"attribute past the end", bound});
  Bytes padding = bound;
  padding[23] = 0x04;  // exactly fits: fine, then cut the padding of a 5-byte value
  Bytes unpadded = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1,  2,    3,
                    4,    5,    6,    7,    8,    9,    10,   11,   12, 0x00, 0x06,
                    0x00, 0x05, 'a',  'b',  'c',  'd',  'e',  0,    0,  0};
  unpadded.resize(unpadded.size() - 1);
  unpadded[3] = 0x0b;
  cases.push_back({"padding missing", unpadded});
  Message big = Message::WithTransactionID(kBindingRequest, TransactionID{});
  std::string name(514, 'u');
  ASSERT_FALSE(big.Add(kAttrUsername,
                       std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
  cases.push_back({"USERNAME over 513 bytes", Bytes(big.Raw().begin(), big.Raw().end())});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Message::Decode(c.bytes).ok());
  }
  EXPECT_TRUE(Message::Decode(padding).ok());
}

TEST(MessageTest, AddUsernameRefusesMoreThan513Bytes) {
  Message m = Message::WithTransactionID(kBindingRequest, TransactionID{});
  EXPECT_FALSE(m.AddUsername(std::string(513, 'a')));
  EXPECT_TRUE(m.AddUsername(std::string(514, 'a')));
}

TEST(MessageTest, IsMessageNeedsMoreThanTheCookie) {
  // A WireGuard transport datagram (type 4, random receiver index) whose index bytes happen to
  // read as the cookie.
  Bytes wireguard(148, 0x5a);
  wireguard[0] = 4;
  wireguard[1] = wireguard[2] = wireguard[3] = 0;
  wireguard[4] = 0x21;
  wireguard[5] = 0x12;
  wireguard[6] = 0xa4;
  wireguard[7] = 0x42;
  Bytes header20(20, 0);
  header20[4] = 0x21;
  header20[5] = 0x12;
  header20[6] = 0xa4;
  header20[7] = 0x42;
  Bytes bad_fingerprint(testdata::kResponseIPv4.begin(), testdata::kResponseIPv4.end());
  bad_fingerprint.back() ^= 1;
  Bytes top_bits = header20;
  top_bits[0] = 0x40;
  struct Case {
    const char* name;
    Bytes bytes;
    bool want;
  };
  const Case cases[] = {
      {"20-byte header, empty body", header20, true},
      {"19 bytes", Bytes(header20.begin(), header20.end() - 1), false},
      {"WireGuard datagram with cookie bytes", wireguard, false},
      {"type with top bits set", top_bits, false},
      {"fingerprint that fails", bad_fingerprint, false},
      {"RFC 5769 request", Bytes(testdata::kRequest.begin(), testdata::kRequest.end()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsMessage(c.bytes), c.want);
  }
}

TEST(MessageTest, AttributesAfterIntegrityAreNotFound) {
  Message m = Message::WithTransactionID(kBindingRequest, TransactionID{});
  ASSERT_FALSE(m.AddMessageIntegrity("pw"));
  ASSERT_FALSE(PriorityAttr{7}.AddTo(m));
  auto decoded = Message::Decode(m.Raw());
  ASSERT_TRUE(decoded.ok());
  PriorityAttr priority;
  EXPECT_TRUE(priority.GetFrom(*decoded).Is(ErrAttributeNotFound));
  EXPECT_FALSE(decoded->CheckMessageIntegrity("pw"));
}

TEST(MessageTest, ReadersCheckSizes) {
  Message m = Message::WithTransactionID(kBindingRequest, TransactionID{});
  const std::uint8_t three[3] = {1, 2, 3};
  ASSERT_FALSE(m.Add(kAttrPriority, three));
  PriorityAttr priority;
  EXPECT_TRUE(priority.GetFrom(m).Is(ErrAttributeSizeInvalid));
  ICEControllingAttr controlling;
  EXPECT_TRUE(controlling.GetFrom(m).Is(ErrAttributeNotFound));
}

TEST(MessageTest, ErrorCodeCarriesTheStandardPhrase) {
  Message m = Message::WithTransactionID(kBindingError, TransactionID{});
  ASSERT_FALSE((ErrorCodeAttr{487, ""}.AddTo(m)));
  ErrorCodeAttr read;
  ASSERT_FALSE(read.GetFrom(m));
  EXPECT_EQ(read.code, 487);
  EXPECT_EQ(read.reason, "Role Conflict");
}

}  // namespace
}  // namespace cv::stun
