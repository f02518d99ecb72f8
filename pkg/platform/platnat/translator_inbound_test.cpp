#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/platform/platnat/errors.h"
#include "pkg/platform/platnat/translator.h"
#include "pkg/platform/platnat/translator_testing.h"

namespace cv::platnat {
namespace {

namespace pb = platpacket::testing;
using testing::Bytes;
using testing::kHost;
using testing::kRemote;
using testing::kTranslated;
using testing::SourcePortOf;
using testing::TranslatorTest;

constexpr const char* kRouter = "10.2.0.254";

bool Rejects(Translator& translator, base::Time now, const Bytes& bytes) {
  return translator.RejectUnmappedInbound(now, *platpacket::ParsePacket(bytes));
}

TEST_F(TranslatorTest, UnmappedInboundToTheRangeOfAManagedAddressIsRejected) {
  const base::Addr managed = base::MustParseAddr("100.64.0.1");
  translator_->SetManagedAddresses({&managed, 1}, now_);
  struct Case {
    std::string name;
    Bytes packet;
    bool want;
  };
  const Case cases[] = {
      {"tcp to 22000", testing::TCP(kRemote, 443, "100.64.0.1", 22000, 0x10), true},
      {"tcp to 32767", testing::TCP(kRemote, 443, "100.64.0.1", 32767, 0x10), true},
      {"tcp to 21999", testing::TCP(kRemote, 443, "100.64.0.1", 21999, 0x10), false},
      {"tcp to 32768", testing::TCP(kRemote, 443, "100.64.0.1", 32768, 0x10), false},
      {"unmanaged destination", testing::TCP(kRemote, 443, "100.64.0.2", 22000, 0x10), false},
      {"a rule's translated source", testing::UDP(kRemote, 53, kTranslated, 30000), true},
      {"echo reply with identifier in range", testing::Echo(kRemote, "100.64.0.1", 0, 22001), true},
      {"error quoting a packet from the range",
       testing::ICMPError(kRouter, "100.64.0.1", testing::UDP("100.64.0.1", 22000, kRemote, 53)),
       true},
      {"error quoting a packet from outside the range",
       testing::ICMPError(kRouter, "100.64.0.1", testing::UDP("100.64.0.1", 5000, kRemote, 53)),
       false},
      {"other protocol", pb::IPv4(kRemote, "100.64.0.1", 47, Bytes(8, 0)), false},
      {"ipv6", pb::IPv6("fd00::1", "fd00::2", 17, pb::UDP(53, 22000)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rejects(*translator_, now_, c.packet), c.want);
  }
}

TEST_F(TranslatorTest, ARetiredManagedAddressStaysManagedWhileUsedOrRecent) {
  const base::Addr old_address = base::MustParseAddr("100.64.0.1");
  const Bytes to_old = testing::UDP(kRemote, 53, "100.64.0.1", 22000);
  translator_->SetManagedAddresses({&old_address, 1}, now_);
  translator_->SetManagedAddresses({}, now_);
  const base::Time almost = now_.Add(tracker_->MaximumTimeout() - std::chrono::seconds(1));
  const base::Time after = now_.Add(tracker_->MaximumTimeout());
  translator_->SweepManagedAddresses(almost);
  EXPECT_TRUE(Rejects(*translator_, almost, to_old));
  EXPECT_FALSE(Rejects(*translator_, after, to_old));

  // A reservation from the address keeps it managed beyond its retirement: the node's own flow
  // moved off a port that a translated flow holds.
  ASSERT_FALSE(
      translator_->ReplaceRules({testing::MakeRule("10.1.0.0/16", "10.2.0.0/16", "100.64.0.1")}));
  translator_->SetManagedAddresses({&old_address, 1}, now_);
  Bytes host = testing::UDP(kHost, 25000, kRemote, 53);
  ASSERT_FALSE(Send(host).error);
  ASSERT_FALSE(translator_->ReplaceRules({}));
  Bytes own = testing::UDP("100.64.0.1", 25000, kRemote, 53);
  ASSERT_TRUE(Send(own).prepared);
  translator_->SetManagedAddresses({}, now_);
  translator_->SweepManagedAddresses(after);
  EXPECT_TRUE(Rejects(*translator_, after, to_old));
  tracker_->Flush();
  EXPECT_FALSE(Rejects(*translator_, after, to_old));

  // Named again, it is active at once.
  translator_->SweepManagedAddresses(after);
  translator_->SetManagedAddresses({&old_address, 1}, after);
  EXPECT_TRUE(Rejects(*translator_, after, to_old));
}

// A router's error about a translated packet reaches the host as if the host's own packet had
// been quoted.
TEST_F(TranslatorTest, ICMPErrorsQuotingATranslatedFlowAreMappedBack) {
  struct Case {
    std::string name;
    Bytes out;
    std::size_t quote_length;
  };
  const Case cases[] = {
      {"udp", testing::UDP(kHost, 40000, kRemote, 53), 33},
      {"tcp", testing::TCP(kHost, 40001, kRemote, 443, platpacket::kTCPFlagSYN), 28},
      {"icmp echo", testing::Echo(kHost, kRemote, 8, 7), 32},
  };
  std::uint64_t related = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = c.out;
    ASSERT_FALSE(Send(wire).error);
    Bytes error = testing::ICMPError(kRouter, kTranslated, wire, c.quote_length, 11, 0);
    const ReverseOutcome in = translator_->Reverse(error, now_);
    ASSERT_FALSE(in.error) << in.error.Message();
    EXPECT_EQ(in.result, ReverseRelatedTranslated);
    EXPECT_EQ(error, testing::ICMPError(kRouter, kHost, c.out, c.quote_length, 11, 0));
    EXPECT_EQ(translator_->Counters().translated_related_icmp_errors, ++related);
  }
  // An error quoting a packet of the range that no flow sent is dropped.
  Bytes stray =
      testing::ICMPError(kRouter, kTranslated, testing::UDP(kTranslated, 30000, kRemote, 53));
  const ReverseOutcome in = translator_->Reverse(stray, now_);
  EXPECT_EQ(in.result, ReverseRejected);
  EXPECT_TRUE(base::Is(in.error, ErrNoLiveMapping));
}

// The host reports a reply it received on a translated flow: the report leaves as the remote
// side knows the flow.
TEST_F(TranslatorTest, OutboundICMPErrorsAboutATranslatedFlowAreTranslated) {
  Bytes wire = testing::UDP(kHost, 40000, kRemote, 53);
  ASSERT_FALSE(Send(wire).error);
  const std::uint16_t port = SourcePortOf(wire);
  Bytes reply = testing::UDP(kRemote, 53, kTranslated, port);
  ASSERT_EQ(Receive(reply).result, ReverseTranslated);

  Bytes error = testing::ICMPError(kHost, kRemote, reply);
  const testing::OutboundResult out = Send(error);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_TRUE(out.prepared);
  EXPECT_EQ(error,
            testing::ICMPError(kTranslated, kRemote, testing::UDP(kRemote, 53, kTranslated, port)));
  EXPECT_EQ(translator_->Counters().translated_forward_packets, 2u);
}

TEST_F(TranslatorTest, InboundPacketsThatNeedNoMappingOrFitNoneAreTold) {
  // An untranslated flow's reply is left alone.
  Bytes untranslated = testing::UDP("192.168.1.1", 40000, kRemote, 53);
  ASSERT_FALSE(Send(untranslated).error);
  const Bytes reply = testing::UDP(kRemote, 53, "192.168.1.1", 40000);
  Bytes bytes = reply;
  ReverseOutcome in = Receive(bytes);
  EXPECT_FALSE(in.error);
  EXPECT_EQ(in.result, ReverseUnchanged);
  EXPECT_EQ(bytes, reply);

  // A new inbound packet outside the range passes unchanged; inside it, it is dropped.
  bytes = testing::UDP(kRemote, 53, kTranslated, 5000);
  in = translator_->Reverse(bytes, now_);
  EXPECT_EQ(in.result, ReverseUnchanged);
  EXPECT_FALSE(in.error);
  bytes = testing::UDP(kRemote, 53, kTranslated, 30000);
  in = translator_->Reverse(bytes, now_);
  EXPECT_EQ(in.result, ReverseRejected);
  EXPECT_TRUE(base::Is(in.error, ErrNoLiveMapping));

  // A translated flow's own packet coming from the tunnel side fits no mapping.
  Bytes wire = testing::UDP(kHost, 40001, kRemote, 53);
  ASSERT_FALSE(Send(wire).error);
  in = translator_->Reverse(wire, now_);
  EXPECT_EQ(in.result, ReverseRejected);
  EXPECT_TRUE(base::Is(in.error, ErrNoLiveMapping));

  // Without a transaction, or with bytes that do not parse.
  in = translator_->NormalizeInbound(bytes, nullptr, now_);
  EXPECT_EQ(in.result, ReverseRejected);
  EXPECT_TRUE(base::Is(in.error, ErrNoLiveMapping));
  Bytes garbage(7, 0x45);
  in = translator_->Reverse(garbage, now_);
  EXPECT_EQ(in.result, ReverseRejected);
  EXPECT_TRUE(base::Is(in.error, platpacket::ErrMalformedPacket)) << in.error.Message();

  // IPv6 is never translated.
  Bytes ipv6 = pb::IPv6("fd00::1", "fd00::2", 17, pb::UDP(53, 22000));
  EXPECT_EQ(translator_->Reverse(ipv6, now_).result, ReverseUnchanged);
  EXPECT_EQ(translator_->Counters().translated_reverse_packets, 0u);
}

// Bytes cut short or changed at any place are translated or refused, never read out of bounds
// (run under AddressSanitizer).
TEST_F(TranslatorTest, DamagedInboundPacketsAreHandledSafely) {
  Bytes wire = testing::UDP(kHost, 40000, kRemote, 53);
  ASSERT_FALSE(Send(wire).error);
  const std::vector<Bytes> samples = {
      testing::UDP(kRemote, 53, kTranslated, SourcePortOf(wire)),
      testing::ICMPError(kRouter, kTranslated, wire, 33),
      testing::ICMPError(kRouter, kTranslated, wire, 24),
  };
  for (const Bytes& sample : samples) {
    for (std::size_t size = 0; size <= sample.size(); ++size) {
      Bytes cut(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(size));
      const ReverseOutcome in = translator_->Reverse(cut, now_);
      EXPECT_TRUE(in.result != ReverseRejected || in.error);
    }
    for (std::size_t at = 0; at < sample.size(); ++at) {
      Bytes changed = sample;
      changed[at] ^= 0xA5;
      const ReverseOutcome in = translator_->Reverse(changed, now_);
      EXPECT_TRUE(in.result != ReverseRejected || in.error);
    }
  }
}

}  // namespace
}  // namespace cv::platnat
