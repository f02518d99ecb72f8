#include "pkg/runtime/component/dns/response_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/dns_testing.h"

namespace cv::component::dns {
namespace response_cache_test {

using std::chrono::seconds;
using testing::Answer;
using testing::Query;

// A cache on a clock that moves only when the test says so.
struct CacheFixture {
  base::Time now = base::Time::FromUnix(1714557600, 0);
  ResponseCache cache{1024, [this] { return now; }};

  void Advance(seconds d) { now = now.Add(d); }
};

dnsmsg::Message WithTTLs(dnsmsg::Message m, std::vector<std::uint32_t> ttls) {
  for (std::size_t i = 0; i < ttls.size() && i < m.answer.size(); ++i) m.answer[i].ttl = ttls[i];
  return m;
}

// A query as it arrives, with its wire bytes.
dnsmsg::Message Received(dnsmsg::Message q) { return *dnsmsg::Unpack(*dnsmsg::Pack(q)); }

std::vector<std::string> Steps(const QueryTrace& trace) {
  return trace.resolver.empty() ? std::vector<std::string>{} : trace.resolver.back().steps;
}

TEST(ResponseCacheTest, KeysCarryDoAndCdOnlyWhenSet) {
  dnsmsg::Message plain = Query("host.example", dnsmsg::kDNSTypeA);
  dnsmsg::Message with_do = plain;
  with_do.edns = dnsmsg::Edns{};
  with_do.edns->dnssec_ok = true;
  dnsmsg::Message with_cd = plain;
  with_cd.header.checking_disabled = true;
  dnsmsg::Message both = with_do;
  both.header.checking_disabled = true;
  dnsmsg::Message edns_only = plain;
  edns_only.edns = dnsmsg::Edns{};
  dnsmsg::Message none = plain;
  none.question.clear();
  struct Case {
    dnsmsg::Message query;
    std::string key;
  } cases[] = {
      {plain, "host.example.|1|1"},
      {edns_only, "host.example.|1|1"},
      {with_do, "host.example.|1|1|do"},
      {with_cd, "host.example.|1|1|cd"},
      {both, "host.example.|1|1|do|cd"},
      {Query(" Host.Example. ", 65535), "Host.Example.|65535|1"},
      {Query(" "), ""},
      {none, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultDNSResponseCacheKey(c.query), c.key) << c.key;
}

TEST(ResponseCacheTest, DoAndCdQueriesAreNeverServedAPlainAnswer) {
  CacheFixture f;
  const dnsmsg::Message plain = Query("host.example.");
  f.cache.Store(plain, Answer(plain, "10.0.0.1"));
  dnsmsg::Message with_do = plain;
  with_do.edns = dnsmsg::Edns{};
  with_do.edns->dnssec_ok = true;
  dnsmsg::Message with_cd = plain;
  with_cd.header.checking_disabled = true;
  EXPECT_FALSE(f.cache.Lookup(with_do, nullptr, true));
  EXPECT_FALSE(f.cache.Lookup(with_cd, nullptr, true));
  EXPECT_TRUE(f.cache.Lookup(plain, nullptr, true));
  // And an answer fetched with checking disabled is not served to a plain query.
  CacheFixture g;
  g.cache.Store(with_cd, Answer(with_cd, "10.0.0.2"));
  EXPECT_FALSE(g.cache.Lookup(plain, nullptr, true));
  EXPECT_TRUE(g.cache.Lookup(with_cd, nullptr, true));
}

TEST(ResponseCacheTest, HitCarriesTheQueryIDAndTTLsLoweredByAge) {
  CacheFixture f;
  const dnsmsg::Message stored_query = Received(Query("host.example.", dnsmsg::kDNSTypeA, 0x1111));
  dnsmsg::Message answer = WithTTLs(Answer(stored_query, "10.0.0.1", 2), {300, 400});
  answer.additional.push_back({"ns.example.", dnsmsg::kDNSTypeA, dnsmsg::kClassIN, 500,
                               dnsmsg::AddressRdata{base::MustParseAddr("10.0.0.9")}});
  f.cache.Store(stored_query, answer);

  QueryTrace trace;
  std::optional<dnsmsg::Message> fresh =
      f.cache.Lookup(Received(Query("host.example.", dnsmsg::kDNSTypeA, 0x2222)), &trace, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->header.id, 0x2222);
  EXPECT_EQ(fresh->answer[0].ttl, 300u);
  EXPECT_EQ(Steps(trace), std::vector<std::string>{"cache=hit"});

  f.Advance(seconds(100));
  std::optional<dnsmsg::Message> aged =
      f.cache.Lookup(Received(Query("host.example.", dnsmsg::kDNSTypeA, 0x3333)), nullptr, true);
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->header.id, 0x3333);
  EXPECT_EQ(aged->answer[0].ttl, 200u);
  EXPECT_EQ(aged->answer[1].ttl, 300u);
  EXPECT_EQ(aged->additional[0].ttl, 400u);

  // A query built in code (no wire bytes) gets the stored ID.
  std::optional<dnsmsg::Message> built =
      f.cache.Lookup(Query("host.example.", dnsmsg::kDNSTypeA, 0x4444), nullptr, true);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->header.id, 0x1111);
}

TEST(ResponseCacheTest, EntriesExpireWithTheSmallestTTL) {
  CacheFixture f;
  const dnsmsg::Message q = Query("host.example.");
  f.cache.Store(q, WithTTLs(Answer(q, "10.0.0.1", 2), {300, 60}));
  f.Advance(seconds(59));
  EXPECT_TRUE(f.cache.Lookup(q, nullptr, true));
  f.Advance(seconds(1));
  QueryTrace trace;
  EXPECT_FALSE(f.cache.Lookup(q, &trace, true));
  EXPECT_EQ(Steps(trace), std::vector<std::string>{"cache=miss"});
  EXPECT_TRUE(f.cache.SnapshotEntries().empty());
}

TEST(ResponseCacheTest, OnlyNoerrorAnswersWithATTLAreStored) {
  const dnsmsg::Message q = Query("host.example.");
  dnsmsg::Message nxdomain = dnsmsg::MakeReply(q);
  nxdomain.header.rcode = dnsmsg::kRcodeNameError;
  nxdomain.authority.push_back({"example.", dnsmsg::kDNSTypeSOA, dnsmsg::kClassIN, 300,
                                dnsmsg::SOARdata{"ns.example.", "h.example.", 1, 2, 3, 4, 5}});
  dnsmsg::Message servfail = dnsmsg::MakeReply(q);
  servfail.header.rcode = dnsmsg::kRcodeServerFailure;
  for (const dnsmsg::Message& reply :
       {WithTTLs(Answer(q, "10.0.0.1"), {0}), dnsmsg::MakeReply(q), nxdomain, servfail}) {
    CacheFixture f;
    f.cache.Store(q, reply);
    EXPECT_TRUE(f.cache.SnapshotEntries().empty()) << reply.header.rcode;
  }
  CacheFixture f;
  dnsmsg::Message keyless = q;
  keyless.question.clear();
  f.cache.Store(keyless, Answer(q, "10.0.0.1"));
  QueryTrace trace;
  EXPECT_FALSE(f.cache.Lookup(keyless, &trace, true));
  EXPECT_EQ(Steps(trace), std::vector<std::string>{"cache=skip"});
  EXPECT_TRUE(f.cache.SnapshotEntries().empty());
}

TEST(ResponseCacheTest, The1025thKeyEvictsTheLeastRecentlyUsed) {
  CacheFixture f;
  auto name = [](int i) { return "host" + std::to_string(i) + ".example."; };
  for (int i = 0; i < 1024; ++i) {
    const dnsmsg::Message q = Query(name(i));
    f.cache.Store(q, Answer(q, "10.0.0.1"));
  }
  // Looking host0 up makes it the most recently used, so host1 is the oldest now.
  ASSERT_TRUE(f.cache.Lookup(Query(name(0)), nullptr, true));
  const dnsmsg::Message q = Query(name(1024));
  f.cache.Store(q, Answer(q, "10.0.0.1"));
  const std::vector<SourceResolverCachedQueryEntry> entries = f.cache.SnapshotEntries();
  ASSERT_EQ(entries.size(), 1024u);
  EXPECT_EQ(entries.front().query_key, name(1024) + "|1|1");
  EXPECT_EQ(entries[1].query_key, name(0) + "|1|1");
  EXPECT_EQ(entries.back().query_key, name(2) + "|1|1");
  EXPECT_FALSE(f.cache.Lookup(Query(name(1)), nullptr, true));
  EXPECT_TRUE(f.cache.Lookup(Query(name(0)), nullptr, true));
}

TEST(ResponseCacheTest, LargeAnswersAreHeldWithinTheByteBound) {
  CacheFixture f;
  // About 40 KiB each: 2,500 A records of 16 bytes.
  for (int i = 0; i < 200; ++i) {
    const dnsmsg::Message q = Query("big" + std::to_string(i) + ".example.");
    dnsmsg::Message a = Answer(q, "10.0.0.1", 2500);
    f.cache.Store(q, a);
    ASSERT_LE(f.cache.StoredBytes(), kResponseCacheMaxBytes);
  }
  const std::vector<SourceResolverCachedQueryEntry> entries = f.cache.SnapshotEntries();
  EXPECT_GE(entries.size(), 100u);
  EXPECT_LT(entries.size(), 110u);
  EXPECT_EQ(entries.front().query_key, "big199.example.|1|1");
  EXPECT_TRUE(f.cache.Lookup(Query("big199.example."), nullptr, true));
  EXPECT_FALSE(f.cache.Lookup(Query("big0.example."), nullptr, true));
  // Replacing an entry keeps the count of bytes right.
  EXPECT_EQ(f.cache.Clear(), entries.size());
  EXPECT_EQ(f.cache.StoredBytes(), 0u);
}

TEST(ResponseCacheTest, ReplacingAnEntryKeepsOneEntryAndItsNewBytes) {
  CacheFixture f;
  const dnsmsg::Message q = Query("host.example.");
  f.cache.Store(q, Answer(q, "10.0.0.1", 100));
  const std::size_t big = f.cache.StoredBytes();
  f.cache.Store(q, Answer(q, "10.0.0.2"));
  EXPECT_LT(f.cache.StoredBytes(), big);
  ASSERT_EQ(f.cache.SnapshotEntries().size(), 1u);
  std::optional<dnsmsg::Message> hit = f.cache.Lookup(q, nullptr, true);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->answer.size(), 1u);
  EXPECT_EQ(std::get<dnsmsg::AddressRdata>(hit->answer[0].data).addr.String(), "10.0.0.2");
}

TEST(ResponseCacheTest, ClearSetMaxEntriesAndTheDisabledCache) {
  CacheFixture f;
  for (int i = 0; i < 5; ++i) {
    const dnsmsg::Message q = Query("h" + std::to_string(i) + ".example.");
    f.cache.Store(q, Answer(q, "10.0.0.1"));
  }
  f.cache.SetMaxEntries(0);  // ignored
  EXPECT_EQ(f.cache.SnapshotEntries().size(), 5u);
  f.cache.SetMaxEntries(3);
  const std::vector<SourceResolverCachedQueryEntry> kept = f.cache.SnapshotEntries();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.back().query_key, "h2.example.|1|1");
  EXPECT_EQ(kept.front().expires_at, f.now.Add(seconds(60)));
  EXPECT_EQ(f.cache.Clear(), 3u);
  EXPECT_TRUE(f.cache.SnapshotEntries().empty());

  ResponseCache disabled(0);
  const dnsmsg::Message q = Query("host.example.");
  disabled.Store(q, Answer(q, "10.0.0.1"));
  EXPECT_FALSE(disabled.Lookup(q, nullptr, true));
}

// A hit asked for as bytes gives exactly what the full path sends: the decoded hit with the
// query's OPT record matched, packed; when that exceeds the client's size the full path
// truncates it, so the hit comes decoded instead.
TEST(ResponseCacheTest, HitBytesAreTheFullPathsBytes) {
  // CNAME, A records sharing compressed names, an SOA in authority, an additional record.
  auto answer = [](const dnsmsg::Message& q, std::size_t addresses) {
    dnsmsg::Message r = dnsmsg::MakeReply(q);
    const std::string& name = q.question.front().name;
    r.header.recursion_available = true;
    r.answer.push_back({name, dnsmsg::kDNSTypeCNAME, dnsmsg::kClassIN, 3600,
                        dnsmsg::NameRdata{"Edge.cdn.example."}});
    for (std::size_t i = 0; i < addresses; ++i) {
      r.answer.push_back(
          {"Edge.cdn.example.", dnsmsg::kDNSTypeA, dnsmsg::kClassIN,
           static_cast<std::uint32_t>(300 + i),
           dnsmsg::AddressRdata{base::MustParseAddr("192.0.2." + std::to_string(1 + i % 250))}});
    }
    r.authority.push_back(
        {"cdn.example.", dnsmsg::kDNSTypeSOA, dnsmsg::kClassIN, 900,
         dnsmsg::SOARdata{"ns.cdn.example.", "admin.cdn.example.", 1, 2, 3, 4, 5}});
    r.additional.push_back({"ns.cdn.example.", dnsmsg::kDNSTypeA, dnsmsg::kClassIN, 120,
                            dnsmsg::AddressRdata{base::MustParseAddr("192.0.2.53")}});
    return r;
  };
  auto with_edns = [](dnsmsg::Message m, std::uint16_t size, bool dnssec_ok) {
    m.edns = dnsmsg::Edns{size, 0, dnssec_ok, 0, {}};
    return m;
  };
  const dnsmsg::Message plain = Query("HoSt.Example.", dnsmsg::kDNSTypeA, 0x1111);
  dnsmsg::Message upstream_opt = answer(with_edns(plain, 1232, false), 2);
  upstream_opt.edns->options.push_back({10, {1, 2, 3, 4, 5, 6, 7, 8}});  // a cookie
  dnsmsg::Message checking_disabled = plain;
  checking_disabled.header.checking_disabled = true;
  struct Case {
    const char* what;
    dnsmsg::Message filled_by;
    dnsmsg::Message stored;
    dnsmsg::Message asked;  // ID 0x7777
    seconds age;
    std::size_t limit;
  } cases[] = {
      {"plain, as asked", plain, answer(plain, 2), plain, seconds(0), 512},
      {"aged 100 s", plain, answer(plain, 2), plain, seconds(100), 512},
      {"aged past the smallest TTL", plain, answer(plain, 2), plain, seconds(119), 512},
      {"stored without OPT, asked with", plain, answer(plain, 2), with_edns(plain, 1232, false),
       seconds(5), 1232},
      {"stored with upstream OPT, asked without", with_edns(plain, 1232, false), upstream_opt,
       plain, seconds(5), 512},
      {"stored with upstream OPT, asked with", with_edns(plain, 1232, false), upstream_opt,
       with_edns(plain, 4096, false), seconds(5), 4096},
      {"DNSSEC OK", with_edns(plain, 1232, true), answer(with_edns(plain, 1232, true), 2),
       with_edns(plain, 1400, true), seconds(1), 1400},
      {"DNSSEC OK, stored without OPT", with_edns(plain, 1232, true), answer(plain, 2),
       with_edns(plain, 1400, true), seconds(1), 1400},
      {"checking disabled", checking_disabled, answer(checking_disabled, 2), checking_disabled,
       seconds(7), 512},
      {"too long for 512 bytes", plain, answer(plain, 40), plain, seconds(3), 512},
      {"fits the client's 1232 bytes", plain, answer(plain, 40), with_edns(plain, 1232, false),
       seconds(3), 1232},
      {"over the client's size with OPT added", plain, answer(plain, 28),
       with_edns(plain, 512, false), seconds(3), 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheFixture f;
    f.cache.Store(c.filled_by, c.stored);
    f.Advance(c.age);
    dnsmsg::Message asked = c.asked;
    asked.header.id = 0x7777;
    asked = Received(asked);
    QueryTrace full_trace;
    QueryTrace fast_trace;
    std::optional<dnsmsg::Message> full = f.cache.Lookup(asked, &full_trace, true);
    std::optional<CachedReply> fast = f.cache.LookupReply(asked, &fast_trace, true, c.limit);
    ASSERT_TRUE(full && fast);
    EXPECT_EQ(Steps(fast_trace), Steps(full_trace));
    dnsmsg::MatchReplyEdns(*full, asked);
    const std::vector<std::uint8_t> sent = *dnsmsg::Pack(*full);
    if (sent.size() > c.limit) {
      EXPECT_TRUE(fast->wire.empty());
      ASSERT_TRUE(fast->reply);
      dnsmsg::MatchReplyEdns(*fast->reply, asked);
      EXPECT_EQ(*dnsmsg::Pack(*fast->reply), sent);
      continue;
    }
    EXPECT_FALSE(fast->reply);
    EXPECT_EQ(fast->wire, sent);
    const dnsmsg::Message got = *dnsmsg::Unpack(fast->wire);
    EXPECT_EQ(got.header.id, 0x7777);
    EXPECT_EQ(got.question.front().name, "HoSt.Example.");
    EXPECT_EQ(got.answer.front().ttl, 3600 - c.age.count());
    EXPECT_EQ(got.edns.has_value(), asked.edns.has_value());
  }
}

// Only bytes that are what packing their unpacking gives are served as they are.
TEST(ResponseCacheTest, LayoutsOnlyForCanonicalBytes) {
  dnsmsg::Message q = Query("host.example.");
  q.edns = dnsmsg::Edns{};
  dnsmsg::Message a = Answer(q, "10.0.0.1", 2);
  a.edns = dnsmsg::Edns{};
  const std::vector<std::uint8_t> packed = *dnsmsg::Pack(a);
  std::optional<AnswerLayout> layout = LayoutOfPackedAnswer(packed);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->ttl_at.size(), 2u);
  ASSERT_TRUE(layout->opt_at);
  EXPECT_EQ(packed.size() - *layout->opt_at, 11u);

  // The second owner name written out instead of pointing at the first: Pack would compress it.
  std::vector<std::uint8_t> uncompressed(packed.begin(), packed.begin() + *layout->opt_at);
  const std::vector<std::uint8_t> first_record(uncompressed.begin() + 12 + 18,
                                               uncompressed.begin() + 12 + 18 + 16);
  ASSERT_EQ(first_record[0], 0xc0);  // the answer's owner points at the question
  std::vector<std::uint8_t> spelled = {4,   'h', 'o', 's', 't', 7,   'e',
                                       'x', 'a', 'm', 'p', 'l', 'e', 0};
  uncompressed.erase(uncompressed.end() - 16, uncompressed.end() - 14);
  uncompressed.insert(uncompressed.end() - 14, spelled.begin(), spelled.end());
  uncompressed[11] = 0;  // no OPT record
  ASSERT_TRUE(dnsmsg::Unpack(uncompressed).ok());
  EXPECT_FALSE(LayoutOfPackedAnswer(uncompressed));
  EXPECT_FALSE(LayoutOfPackedAnswer(std::span(packed).first(packed.size() - 1)));
  EXPECT_FALSE(LayoutOfPackedAnswer({}));
}

TEST(ResponseCacheTest, StepsOnlyWhenAsked) {
  CacheFixture f;
  QueryTrace trace;
  EXPECT_FALSE(f.cache.Lookup(Query("host.example."), &trace, false));
  EXPECT_TRUE(trace.resolver.empty());
}

}  // namespace response_cache_test
}  // namespace cv::component::dns
