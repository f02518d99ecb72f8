#include "pkg/platform/platnat/translator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "pkg/platform/platnat/errors.h"
#include "pkg/platform/platnat/translator_testing.h"

namespace cv::platnat {
namespace {

namespace pb = platpacket::testing;
using testing::Bytes;
using testing::kHost;
using testing::kRemote;
using testing::kTranslated;
using testing::MakeRule;
using testing::SourceOf;
using testing::SourcePortOf;
using testing::TranslatorTest;

TEST(TranslatorRulesTest, ReplaceRulesValidatesMasksAndKeepsOldRulesOnFailure) {
  base::Result<std::shared_ptr<Translator>> made =
      NewTranslator(platct::NewTracker({}), {MakeRule("10.1.2.3/8", "10.2.0.9/16", "100.64.0.9")});
  ASSERT_TRUE(made.ok());
  Translator& translator = **made;
  const std::vector<Rule> masked = {MakeRule("10.0.0.0/8", "10.2.0.0/16", "100.64.0.9")};
  EXPECT_EQ(translator.Rules(), masked);

  struct Case {
    std::string name;
    Rule rule;
  };
  const Case invalid[] = {
      {"unspecified", MakeRule("10.0.0.0/8", "10.2.0.0/16", "0.0.0.0")},
      {"broadcast", MakeRule("10.0.0.0/8", "10.2.0.0/16", "255.255.255.255")},
      {"loopback", MakeRule("10.0.0.0/8", "10.2.0.0/16", "127.0.0.2")},
      {"multicast", MakeRule("10.0.0.0/8", "10.2.0.0/16", "224.0.0.9")},
      {"link-local", MakeRule("10.0.0.0/8", "10.2.0.0/16", "169.254.1.1")},
      {"ipv6", MakeRule("10.0.0.0/8", "10.2.0.0/16", "2001:db8::1")},
      {"ipv4-mapped", MakeRule("10.0.0.0/8", "10.2.0.0/16", "::ffff:100.64.0.9")},
      {"ipv6 source", MakeRule("fd00::/8", "10.2.0.0/16", "100.64.0.9")},
      {"unset destination",
       {base::MustParsePrefix("10.0.0.0/8"), {}, base::MustParseAddr("100.64.0.9")}},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(
        translator.ReplaceRules({MakeRule("10.1.0.0/16", "0.0.0.0/0", "10.9.9.9"), c.rule}),
        ErrInvalidRule));
    EXPECT_EQ(translator.Rules(), masked);
  }
  // Private and shared ranges are fine, and an empty list is a list.
  EXPECT_FALSE(translator.ReplaceRules({MakeRule("10.1.0.0/16", "0.0.0.0/0", "192.168.7.1"),
                                        MakeRule("10.1.0.0/16", "0.0.0.0/0", "100.64.0.1")}));
  EXPECT_FALSE(translator.ReplaceRules({}));
  EXPECT_TRUE(translator.Rules().empty());

  EXPECT_TRUE(base::Is(NewTranslator(nullptr).error(), ErrInvalidRule));
  EXPECT_TRUE(base::Is(
      NewTranslator(platct::NewTracker({}), {MakeRule("10.0.0.0/8", "10.2.0.0/16", "0.0.0.0")})
          .error(),
      ErrInvalidRule));
}

// Outbound and back for every protocol: the translated packet carries the rule's source and a
// value of the range, and its reply reaches the host as the host sent to.
TEST_F(TranslatorTest, TranslatesFlowsBothWays) {
  struct Case {
    std::string name;
    Bytes out;
    std::function<Bytes(std::uint16_t)> wire_reply;  // given the translated port or identifier
    Bytes want_reply;
  };
  const Case cases[] = {
      {"udp", testing::UDP(kHost, 40000, kRemote, 53),
       [](std::uint16_t port) { return testing::UDP(kRemote, 53, kTranslated, port); },
       testing::UDP(kRemote, 53, kHost, 40000)},
      {"tcp", testing::TCP(kHost, 40001, kRemote, 443, platpacket::kTCPFlagSYN),
       [](std::uint16_t port) {
         return testing::TCP(kRemote, 443, kTranslated, port,
                             platpacket::kTCPFlagSYN | platpacket::kTCPFlagACK);
       },
       testing::TCP(kRemote, 443, kHost, 40001, platpacket::kTCPFlagSYN | platpacket::kTCPFlagACK)},
      {"icmp echo", testing::Echo(kHost, kRemote, 8, 7),
       [](std::uint16_t id) { return testing::Echo(kRemote, kTranslated, 0, id); },
       testing::Echo(kRemote, kHost, 0, 7)},
  };
  std::uint64_t translated = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.out;
    const testing::OutboundResult out = Send(bytes);
    ASSERT_FALSE(out.error) << out.error.Message();
    EXPECT_TRUE(out.matched);
    EXPECT_TRUE(out.prepared);
    EXPECT_EQ(SourceOf(bytes), kTranslated);
    const std::uint16_t value = bytes[9] == 1 ? testing::EchoIDOf(bytes) : SourcePortOf(bytes);
    EXPECT_TRUE(IsReservedPort(value)) << value;
    EXPECT_TRUE(testing::ChecksumsValid(bytes));

    Bytes reply = c.wire_reply(value);
    const ReverseOutcome in = Receive(reply);
    ASSERT_FALSE(in.error) << in.error.Message();
    EXPECT_EQ(in.result, ReverseTranslated);
    EXPECT_EQ(reply, c.want_reply);
    ++translated;
  }
  const CounterSnapshot counters = translator_->Counters();
  EXPECT_EQ(counters.translated_forward_packets, translated);
  EXPECT_EQ(counters.translated_reverse_packets, translated);
  EXPECT_EQ(counters.active_allocations, translated);
}

TEST_F(TranslatorTest, AFreePortInTheRangeIsKept) {
  Bytes bytes = testing::UDP(kHost, 22000, kRemote, 53);
  ASSERT_FALSE(Send(bytes).error);
  EXPECT_EQ(SourcePortOf(bytes), 22000);
  EXPECT_EQ(SourceOf(bytes), kTranslated);

  // A second host with the same port to the same destination needs another value.
  Bytes other = testing::UDP("10.1.0.6", 22000, kRemote, 53);
  ASSERT_FALSE(Send(other).error);
  EXPECT_NE(SourcePortOf(other), 22000);
  EXPECT_TRUE(IsReservedPort(SourcePortOf(other)));
}

TEST_F(TranslatorTest, TheFirstMatchingRuleDecides) {
  ASSERT_FALSE(translator_->ReplaceRules({MakeRule("10.1.0.0/24", "10.2.0.0/16", "100.64.0.1"),
                                          MakeRule("10.1.0.0/16", "10.2.0.0/16", "100.64.0.2")}));
  Bytes first = testing::UDP(kHost, 40000, kRemote, 53);
  Bytes second = testing::UDP("10.1.1.5", 40000, kRemote, 53);
  ASSERT_FALSE(Send(first).error);
  ASSERT_FALSE(Send(second).error);
  EXPECT_EQ(SourceOf(first), "100.64.0.1");
  EXPECT_EQ(SourceOf(second), "100.64.0.2");
}

TEST_F(TranslatorTest, UnmatchedFlowsOfOtherSourcesAreLeftAlone) {
  const Bytes original = testing::UDP("192.168.1.1", 22500, kRemote, 53);
  Bytes bytes = original;
  const testing::OutboundResult out = Send(bytes);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.matched);
  EXPECT_FALSE(out.prepared);
  EXPECT_EQ(bytes, original);
  EXPECT_EQ(ActiveAllocations(), 0u);
}

TEST_F(TranslatorTest, RefusesWhatCannotBeTranslated) {
  struct Case {
    std::string name;
    Bytes packet;
    base::Error want;
  };
  const Case cases[] = {
      {"first fragment",
       pb::IPv4(kHost, kRemote, 17, pb::UDP(40000, 53, {1, 2}), {.fragment = 0x2000}),
       ErrFragmentedPacket},
      {"later fragment", pb::IPv4(kHost, kRemote, 17, Bytes(16, 0), {.fragment = 0x0002}),
       ErrFragmentedPacket},
      {"icmp without echo identifier", pb::IPv4(kHost, kRemote, 1, pb::ICMP(13, 0, Bytes(12, 0))),
       ErrUnsupportedProtocol},
      {"gre", pb::IPv4(kHost, kRemote, 47, Bytes(8, 0)), ErrUnsupportedProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrepareResult result = PrepareNew(c.packet);
    EXPECT_TRUE(base::Is(result.error, c.want)) << result.error.Message();
    EXPECT_TRUE(result.matched);
    EXPECT_FALSE(result.prepared);
  }
  EXPECT_EQ(ActiveAllocations(), 0u);
}

// Every value of the range serves one destination, protocol and port once; then the next flow
// there fails, and flows elsewhere go on.
TEST_F(TranslatorTest, ExhaustionComesAfterEveryValueOfTheRange) {
  std::vector<Prepared> held;
  for (std::uint32_t port = kReservedPortFirst; port <= kReservedPortLast; ++port) {
    PrepareResult result =
        PrepareNew(testing::UDP(kHost, static_cast<std::uint16_t>(port), kRemote, 53));
    ASSERT_FALSE(result.error) << port << ": " << result.error.Message();
    ASSERT_TRUE(result.prepared);
    held.push_back(std::move(*result.prepared));
  }
  EXPECT_EQ(held.size(), kReservedPortCount);
  EXPECT_EQ(held.size(), 10768u);
  EXPECT_EQ(ActiveAllocations(), 10768u);

  const Bytes one_more = testing::UDP("10.1.0.6", 40000, kRemote, 53);
  EXPECT_TRUE(base::Is(PrepareNew(one_more).error, ErrAllocationExhausted));
  EXPECT_EQ(translator_->Counters().allocation_exhaustion_failures, 1u);
  EXPECT_FALSE(PrepareNew(testing::UDP("10.1.0.6", 40000, kRemote, 54)).error);

  // An aborted reservation is free again, for the flow that found none.
  const std::uint16_t freed = held[123].Translated().src_port;
  held[123].Abort();
  const PrepareResult retried = PrepareNew(one_more);
  ASSERT_TRUE(retried.prepared);
  EXPECT_EQ(retried.prepared->Translated().src_port, freed);
  EXPECT_EQ(translator_->Counters().allocation_exhaustion_failures, 1u);
}

TEST_F(TranslatorTest, AbortsAndFlowRemovalsGiveReservationsBack) {
  // Aborted once, however often it is called.
  PrepareResult aborted = PrepareNew(testing::UDP(kHost, 40000, kRemote, 53));
  ASSERT_TRUE(aborted.prepared);
  EXPECT_EQ(ActiveAllocations(), 1u);
  aborted.prepared->Abort();
  aborted.prepared->Abort();
  EXPECT_EQ(ActiveAllocations(), 0u);

  // Committed flows: a translated one, and one whose reservation kept its own tuple (a rule
  // translating to the host's own address, with a free port in the range).
  ASSERT_FALSE(translator_->ReplaceRules({MakeRule("10.1.0.0/16", "10.2.0.0/16", kTranslated),
                                          MakeRule("10.3.0.0/16", "10.2.0.0/16", "10.3.0.7")}));
  Bytes translated = testing::UDP(kHost, 40000, kRemote, 53);
  ASSERT_FALSE(Send(translated).error);
  const Bytes identity_original = testing::UDP("10.3.0.7", 22000, kRemote, 53);
  Bytes identity = identity_original;
  const testing::OutboundResult kept = Send(identity);
  ASSERT_FALSE(kept.error);
  EXPECT_TRUE(kept.prepared);
  EXPECT_EQ(identity, identity_original);
  EXPECT_EQ(ActiveAllocations(), 2u);

  // Without the rules the translated addresses stay managed while flows use them.
  ASSERT_FALSE(translator_->ReplaceRules({}));
  const Bytes unmapped = testing::UDP(kRemote, 53, kTranslated, 30000);
  EXPECT_TRUE(translator_->RejectUnmappedInbound(now_, *platpacket::ParsePacket(unmapped)));

  EXPECT_EQ(tracker_->Flush().size(), 2u);
  EXPECT_EQ(ActiveAllocations(), 0u);
  EXPECT_FALSE(translator_->RejectUnmappedInbound(now_, *platpacket::ParsePacket(unmapped)));

  // Expiry gives back too.
  ASSERT_FALSE(translator_->ReplaceRules({MakeRule("10.1.0.0/16", "10.2.0.0/16", kTranslated)}));
  Bytes expiring = testing::UDP(kHost, 40000, kRemote, 53);
  ASSERT_FALSE(Send(expiring).error);
  EXPECT_EQ(ActiveAllocations(), 1u);
  tracker_->Sweep(now_.Add(std::chrono::minutes(2)));
  EXPECT_EQ(ActiveAllocations(), 0u);
}

// The node's own flow keeps its port in the range without a reservation. Once it has expired, a
// new flow's candidate is that same tuple: reserving it makes the tracker remove the old flow, and
// that removal must not give back the fresh reservation or its address reference.
TEST_F(TranslatorTest, RemovingAnUntranslatedFlowLeavesTheNewReservationOfItsTuple) {
  Bytes own = testing::UDP(kTranslated, 22000, kRemote, 53);
  const testing::OutboundResult out = Send(own);
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_FALSE(out.prepared);

  now_ = now_.Add(std::chrono::seconds(61));  // expired; no sweep has run
  PrepareResult first = PrepareNew(testing::UDP(kHost, 22000, kRemote, 53));
  ASSERT_TRUE(first.prepared);
  EXPECT_EQ(first.prepared->Translated(), testing::TupleOf(own));
  EXPECT_TRUE(tracker_->Snapshot(now_).empty()) << "the expired flow is gone";
  EXPECT_EQ(ActiveAllocations(), 1u);

  PrepareResult second = PrepareNew(testing::UDP("10.1.0.6", 22000, kRemote, 53));
  ASSERT_TRUE(second.prepared);
  EXPECT_NE(second.prepared->Translated(), first.prepared->Translated());
  EXPECT_EQ(ActiveAllocations(), 2u);

  // Without the rule the address is managed only through its references: it stays while either
  // reservation holds it.
  ASSERT_FALSE(translator_->ReplaceRules({}));
  const Bytes unmapped = testing::UDP(kRemote, 53, kTranslated, 30000);
  const platpacket::Packet unmapped_packet = *platpacket::ParsePacket(unmapped);
  const auto managed_after_sweep = [&] {
    translator_->SweepManagedAddresses(now_);
    return translator_->RejectUnmappedInbound(now_, unmapped_packet);
  };
  EXPECT_TRUE(managed_after_sweep());
  second.prepared->Abort();
  EXPECT_TRUE(managed_after_sweep());
  first.prepared->Abort();
  EXPECT_FALSE(managed_after_sweep());
  EXPECT_EQ(ActiveAllocations(), 0u);
}

TEST_F(TranslatorTest, FlowsOfTheManagedAddressKeepTheirPortUnlessItIsTaken) {
  const base::Addr managed = base::MustParseAddr(kTranslated);
  translator_->SetManagedAddresses({&managed, 1}, now_);
  Bytes host = testing::UDP(kHost, 25000, kRemote, 53);
  ASSERT_FALSE(Send(host).error);
  ASSERT_EQ(SourcePortOf(host), 25000);

  // The node's own flow from a free port stays as it is.
  const Bytes own_free = testing::UDP(kTranslated, 25001, kRemote, 53);
  Bytes bytes = own_free;
  testing::OutboundResult out = Send(bytes);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.matched);
  EXPECT_FALSE(out.prepared);
  EXPECT_EQ(bytes, own_free);

  // From the port the host's translated flow uses, it moves.
  bytes = testing::UDP(kTranslated, 25000, kRemote, 53);
  out = Send(bytes);
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_FALSE(out.matched);
  EXPECT_TRUE(out.prepared);
  EXPECT_EQ(SourceOf(bytes), kTranslated);
  EXPECT_NE(SourcePortOf(bytes), 25000);
  EXPECT_TRUE(IsReservedPort(SourcePortOf(bytes)));
  EXPECT_TRUE(testing::ChecksumsValid(bytes));
}

// An established flow that no rule matches and that keeps its tuples: its source being managed
// matters only for a packet that a translation could not take.
TEST_F(TranslatorTest, UntranslatedExistingFlowsWithoutARuleAreRefusedOnlyFromManagedSources) {
  const base::Addr managed = base::MustParseAddr(kTranslated);
  translator_->SetManagedAddresses({&managed, 1}, now_);
  const Bytes first_fragment =
      pb::IPv4(kTranslated, kRemote, 17, pb::UDP(40000, 53, {1, 2}), {.fragment = 0x2000});
  const Bytes gre = pb::IPv4(kTranslated, kRemote, 47, Bytes(8, 0));
  struct Case {
    std::string name;
    Bytes packet;
    base::Error want;  // none: the packet leaves as it is
  };
  const Case cases[] = {
      {"udp from the managed source", testing::UDP(kTranslated, 40000, kRemote, 53), {}},
      {"tcp from the managed source", testing::TCP(kTranslated, 40000, kRemote, 443, 0x10), {}},
      {"echo from the managed source", testing::Echo(kTranslated, kRemote, 8, 7), {}},
      {"fragment from the managed source", first_fragment, ErrFragmentedPacket},
      {"gre from the managed source", gre, ErrUnsupportedProtocol},
      {"fragment from another source",
       pb::IPv4("192.168.1.1", kRemote, 17, pb::UDP(40000, 53, {1, 2}), {.fragment = 0x2000}),
       {}},
      {"gre from another source", pb::IPv4("192.168.1.1", kRemote, 47, Bytes(8, 0)), {}},
  };
  // Prepared in place into a result that holds another flow's preparation and an error: none of
  // it is left.
  PrepareResult reused = PrepareNew(testing::UDP(kHost, 40000, kRemote, 53));
  ASSERT_TRUE(reused.prepared);
  reused.prepared->Abort();
  reused.error = ErrInvalidRule;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platpacket::Packet packet = *platpacket::ParsePacket(c.packet);
    platct::Observation observation = testing::NewFlowObservation(packet);
    observation.status = platct::StatusExisting;
    const PrepareResult fresh = translator_->Prepare(now_, packet, observation);
    translator_->Prepare(now_, packet, observation, reused);
    for (const PrepareResult* result :
         std::initializer_list<const PrepareResult*>{&fresh, &reused}) {
      if (c.want) {
        EXPECT_TRUE(base::Is(result->error, c.want)) << result->error.Message();
      } else {
        EXPECT_FALSE(result->error) << result->error.Message();
      }
      EXPECT_FALSE(result->matched);
      EXPECT_FALSE(result->prepared);
    }
  }
}

TEST_F(TranslatorTest, ExistingFlowsNeedTheMappingTheRulesGive) {
  Bytes first = testing::UDP(kHost, 40000, kRemote, 53);
  ASSERT_FALSE(Send(first).error);
  Bytes again = testing::UDP(kHost, 40000, kRemote, 53);
  ASSERT_FALSE(Send(again).error);
  EXPECT_EQ(again, first);

  ASSERT_FALSE(translator_->ReplaceRules({MakeRule("10.1.0.0/16", "10.2.0.0/16", "100.64.0.10")}));
  Bytes changed = testing::UDP(kHost, 40000, kRemote, 53);
  const testing::OutboundResult out = Send(changed);
  EXPECT_TRUE(base::Is(out.error, ErrNoLiveMapping)) << out.error.Message();
  EXPECT_TRUE(out.matched);
}

TEST(TranslatorsOnOneThreadTest, EachFlowKeepsItsOwnTranslatorsMapping) {
  // Both trackers number their first flow 1, which the two translators map to different
  // sources; their packets alternate on this thread.
  struct Side {
    std::shared_ptr<platct::Tracker> tracker = platct::NewTracker({});
    std::shared_ptr<Translator> translator{};
    const char* source = nullptr;
  };
  Side sides[] = {{.source = "100.64.0.9"}, {.source = "100.64.0.10"}};
  for (Side& side : sides) {
    auto made = NewTranslator(side.tracker, {MakeRule("10.1.0.0/16", "10.2.0.0/16", side.source)});
    ASSERT_TRUE(made.ok());
    side.translator = *made;
  }
  const base::Time now = base::Time::FromUnix(1700000000, 0);
  for (int round = 0; round < 3; ++round) {
    for (Side& side : sides) {
      SCOPED_TRACE(std::to_string(round) + " " + side.source);
      Bytes bytes = testing::UDP(kHost, 40000, kRemote, 53);
      const testing::OutboundResult out =
          testing::SendOutbound(*side.tracker, *side.translator, bytes, now);
      EXPECT_FALSE(out.error) << out.error.Message();
      EXPECT_EQ(SourceOf(bytes), side.source);
    }
  }
}

TEST_F(TranslatorTest, AbortOfAnExistingFlowAndConfirmWithoutRewriteChangeNothing) {
  Bytes first = testing::UDP(kHost, 40000, kRemote, 53);
  ASSERT_FALSE(Send(first).error);
  const Bytes next = testing::UDP(kHost, 40000, kRemote, 53);
  const platpacket::Packet packet = *platpacket::ParsePacket(next);
  base::Result<platct::Transaction> txn = tracker_->Begin(packet, now_);
  ASSERT_TRUE(txn.ok());
  PrepareResult existing = translator_->Prepare(now_, packet, txn->Observation());
  ASSERT_TRUE(existing.prepared);
  EXPECT_TRUE(existing.prepared->Rewrites());
  existing.prepared->Abort();
  txn->Abort();
  EXPECT_EQ(ActiveAllocations(), 1u);

  ASSERT_FALSE(translator_->ReplaceRules({MakeRule("10.3.0.0/16", "10.2.0.0/16", "10.3.0.7")}));
  const CounterSnapshot before = translator_->Counters();
  PrepareResult identity = PrepareNew(testing::UDP("10.3.0.7", 22000, kRemote, 53));
  ASSERT_TRUE(identity.prepared);
  EXPECT_FALSE(identity.prepared->Rewrites());
  identity.prepared->ConfirmForward();
  EXPECT_EQ(translator_->Counters().translated_forward_packets, before.translated_forward_packets);
}

}  // namespace
}  // namespace cv::platnat
