#include "pkg/runtime/component/dns/record_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/dns_testing.h"

namespace cv::component::dns {
namespace record_store_test {

using testing::Query;

constexpr std::uint16_t kAny = 255;

struct Answered {
  std::optional<dnsmsg::Message> reply;
  std::vector<std::string> steps;
};

Answered Ask(DNSRecordStore& store, const dnsmsg::Message& query) {
  QueryTrace trace;
  Answered a{store.Resolve(query, &trace), {}};
  if (!trace.resolver.empty()) a.steps = trace.resolver.back().steps;
  return a;
}

std::vector<std::string> AnswerTexts(const dnsmsg::Message& m) {
  std::vector<std::string> out;
  for (const dnsmsg::Record& r : m.answer) {
    std::string data;
    if (const auto* a = std::get_if<dnsmsg::AddressRdata>(&r.data)) data = a->addr.String();
    if (const auto* n = std::get_if<dnsmsg::NameRdata>(&r.data)) data = n->name;
    out.push_back(r.name + " " + std::to_string(r.ttl) + " " + dnsmsg::DNSTypeName(r.type) + " " +
                  data);
  }
  return out;
}

TEST(RecordStoreTest, NormalisationKeepsAcceptedRecordsAsGiven) {
  struct Case {
    DNSRecord in;
    std::optional<DNSRecord> out;
  } cases[] = {
      {{" Host.Example ", "a", " 10.0.0.1 "}, DNSRecord{"Host.Example.", "A", "10.0.0.1"}},
      {{"h", "", "10.0.0.1"}, DNSRecord{"h.", "A", "10.0.0.1"}},
      {{"h", "A", "::ffff:10.0.0.1"}, std::nullopt},
      {{"h", "aaaa", "::ffff:10.0.0.1"}, DNSRecord{"h.", "AAAA", "::ffff:10.0.0.1"}},
      {{"h", "AAAA", "10.0.0.1"}, std::nullopt},
      {{"h", "AAAA", "fe80::1%eth0"}, DNSRecord{"h.", "AAAA", "fe80::1%eth0"}},
      {{"h", "CNAME", " Target.Example "}, DNSRecord{"h.", "CNAME", "Target.Example."}},
      {{"h", "MX", "mail.example."}, std::nullopt},
      {{"h", "TXT", "text"}, std::nullopt},
      {{"h", "A", "  "}, std::nullopt},
      {{"  ", "A", "10.0.0.1"}, std::nullopt},
      {{"h", "A", "not-an-address"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeDNSRecord(c.in), c.out) << c.in.name << " " << c.in.record_type;
  }
}

TEST(RecordStoreTest, AnswersByTypeWithTTL300AndTheNameAsAsked) {
  auto store = NewDNSRecordStore();
  store->SetRecords({{"nodeb.corp.example", "A", "100.64.0.2"},
                     {"nodeb.corp.example", "AAAA", "fd7a::2"},
                     {"nodeb.corp.example", "CNAME", "alias.corp.example"},
                     {"v4only.corp.example", "A", "100.64.0.3"}});
  struct Case {
    std::string name;
    std::uint16_t type;
    std::vector<std::string> answers;
    std::string step;
    bool edns = false;  // the query has an OPT record (without DO)
  } cases[] = {
      {"nodeb.corp.example.",
       dnsmsg::kDNSTypeA,
       {"nodeb.corp.example. 300 A 100.64.0.2"},
       "local=answered"},
      // Names match regardless of case; the answer keeps the case it was asked in.
      {"NodeB.Corp.Example.",
       dnsmsg::kDNSTypeA,
       {"NodeB.Corp.Example. 300 A 100.64.0.2"},
       "local=answered"},
      {"nodeb.corp.example",
       dnsmsg::kDNSTypeAAAA,
       {"nodeb.corp.example. 300 AAAA fd7a::2"},
       "local=answered"},
      {"nodeb.corp.example.",
       kAny,
       {"nodeb.corp.example. 300 A 100.64.0.2", "nodeb.corp.example. 300 AAAA fd7a::2",
        "nodeb.corp.example. 300 CNAME alias.corp.example."},
       "local=answered"},
      {"v4only.corp.example.", dnsmsg::kDNSTypeAAAA, {}, "local=NODATA"},
      {"v4only.corp.example.", dnsmsg::kDNSTypeMX, {}, "local=NODATA"},
      // A query with an OPT record gets one back, as answers from upstream carry.
      {"nodeb.corp.example.",
       dnsmsg::kDNSTypeA,
       {"nodeb.corp.example. 300 A 100.64.0.2"},
       "local=answered",
       true},
      {"v4only.corp.example.", dnsmsg::kDNSTypeAAAA, {}, "local=NODATA", true},
  };
  for (const Case& c : cases) {
    dnsmsg::Message query = Query(c.name, c.type, 0x1234);
    if (c.edns) query.edns = dnsmsg::Edns{1232, 0, false, 0, {{10, {1, 2}}}};
    const Answered a = Ask(*store, query);
    ASSERT_TRUE(a.reply) << c.name;
    ASSERT_EQ(a.reply->edns.has_value(), c.edns) << c.name;
    if (c.edns) {
      EXPECT_EQ(a.reply->edns->udp_size, 1232) << c.name;
    }
    EXPECT_EQ(AnswerTexts(*a.reply), c.answers) << c.name;
    EXPECT_EQ(a.steps, std::vector<std::string>{c.step}) << c.name;
    EXPECT_EQ(a.reply->header.id, 0x1234);
    EXPECT_TRUE(a.reply->header.response);
    EXPECT_TRUE(a.reply->header.authoritative);
    EXPECT_TRUE(a.reply->header.recursion_available);
    EXPECT_EQ(a.reply->header.rcode, dnsmsg::kRcodeSuccess);
    EXPECT_EQ(a.reply->question, Query(c.name, c.type).question);
  }
}

TEST(RecordStoreTest, ReverseNamesAnswerTheLaterRecordAndIgnoreCase) {
  auto store = NewDNSRecordStore();
  store->SetRecords({{"first.example", "A", "10.0.0.1"},
                     {"Second.Example", "A", "10.0.0.1"},
                     {"six.example", "AAAA", "fd00::1"},
                     {"alias.example", "CNAME", "first.example"}});
  struct Case {
    std::string name;
    std::uint16_t type;
    std::vector<std::string> answers;
    std::string step;
  } cases[] = {
      {"1.0.0.10.in-addr.arpa.",
       dnsmsg::kDNSTypePTR,
       {"1.0.0.10.in-addr.arpa. 300 PTR Second.Example."},
       "local=PTR"},
      {"1.0.0.10.IN-ADDR.ARPA.",
       kAny,
       {"1.0.0.10.IN-ADDR.ARPA. 300 PTR Second.Example."},
       "local=PTR"},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.",
       dnsmsg::kDNSTypePTR,
       {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa. 300 PTR "
        "six.example."},
       "local=PTR"},
      {"2.0.0.10.in-addr.arpa.", dnsmsg::kDNSTypePTR, {}, "local=miss"},
      {"1.0.0.10.in-addr.arpa.", dnsmsg::kDNSTypeA, {}, "local=miss"},
      {"other.example.", dnsmsg::kDNSTypeA, {}, "local=miss"},
  };
  for (const Case& c : cases) {
    const Answered a = Ask(*store, Query(c.name, c.type));
    EXPECT_EQ(a.steps, std::vector<std::string>{c.step}) << c.name;
    if (c.answers.empty()) {
      EXPECT_FALSE(a.reply) << c.name;
      continue;
    }
    ASSERT_TRUE(a.reply) << c.name;
    EXPECT_TRUE(a.reply->header.authoritative);
    EXPECT_EQ(AnswerTexts(*a.reply), c.answers) << c.name;
  }
}

TEST(RecordStoreTest, QueryWithoutUsableQuestionGetsFormerr) {
  auto store = NewDNSRecordStore();
  dnsmsg::Message none = Query("x.");
  none.question.clear();
  for (const dnsmsg::Message& q : {none, Query("  ")}) {
    const Answered a = Ask(*store, q);
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(a.reply->header.rcode, dnsmsg::kRcodeFormatError);
    EXPECT_FALSE(a.reply->header.authoritative);
    EXPECT_FALSE(a.reply->header.recursion_available);
    EXPECT_EQ(a.steps, std::vector<std::string>{"local=FORMERR"});
  }
}

TEST(RecordStoreTest, SetRecordsReplacesTheWholeContent) {
  auto store = NewDNSRecordStore();
  store->SetRecords({{"old.example", "A", "10.0.0.1"}});
  store->SetRecords({{"new.example", "A", "10.0.0.2"}});
  EXPECT_FALSE(Ask(*store, Query("old.example.")).reply);
  EXPECT_FALSE(Ask(*store, Query("1.0.0.10.in-addr.arpa.", dnsmsg::kDNSTypePTR)).reply);
  EXPECT_TRUE(Ask(*store, Query("new.example.")).reply);
  // Without a trace the store still answers.
  EXPECT_TRUE(store->Resolve(Query("new.example."), nullptr));
}

}  // namespace record_store_test
}  // namespace cv::component::dns
