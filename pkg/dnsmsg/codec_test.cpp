// Names, packing with compression, the refusals of Unpack, replies and record texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/dnsmsg_testing.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/dnsmsg/name.h"
#include "pkg/dnsmsg/text.h"

namespace cv::dnsmsg {
namespace {

TEST(DNSNameTest, LabelsAndText) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> labels;
  };
  const std::string l63(63, 'x');
  const Case cases[] = {
      {".", true, {}},
      {"Example.ORG.", true, {"Example", "ORG"}},
      {"Example.ORG", true, {"Example", "ORG"}},
      {"a\\.b.c.", true, {"a.b", "c"}},
      {"\\000\\255.", true, {std::string("\0\xff", 2)}},
      {"a..b.", false, {}},
      {"", false, {}},
      {"a\\25.", false, {}},
      {"a\\256.", false, {}},
      {std::string(64, 'x') + ".", false, {}},
      {l63 + "." + l63 + "." + l63 + "." + std::string(61, 'x') + ".",
       true,
       {l63, l63, l63, std::string(61, 'x')}},
      {l63 + "." + l63 + "." + l63 + "." + std::string(62, 'x') + ".", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::vector<std::string>> got = NameLabels(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(IsDomainName(c.text), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(*got, c.labels);
    EXPECT_EQ(*NameLabels(NameText(*got)), c.labels);
  }
  EXPECT_EQ(NameText({"odd.label x", "Ex"}), "odd\\.label\\032x.Ex.");
  EXPECT_TRUE(EqualNames("WWW.example.org", "www.Example.ORG."));
  EXPECT_FALSE(EqualNames("www.example.org.", "www.example.com."));
}

Message SampleResponse() {
  Message m;
  m.header.id = 0xbeef;
  m.header.response = true;
  m.header.recursion_desired = true;
  m.header.rcode = 16;
  m.question.push_back({"Host.Corp.Example.", kDNSTypeA, kClassIN});
  m.answer.push_back(
      {"Host.Corp.Example.", kDNSTypeCNAME, kClassIN, 30, NameRdata{"host.corp.example."}});
  m.answer.push_back({"host.corp.example.", kDNSTypeA, kClassIN, 30,
                      AddressRdata{base::MustParseAddr("100.64.0.7")}});
  m.authority.push_back({"Corp.Example.", kDNSTypeSOA, kClassIN, 60,
                         SOARdata{"ns.Corp.Example.", "admin.corp.example.", 1, 2, 3, 4, 5}});
  m.additional.push_back({"x.", 65280, kClassIN, 1, RawRdata{{1, 2, 3}}});
  m.edns = Edns{1232, 0, true, 0, {{65001, {9, 8}}, {10, {}}}};
  return m;
}

TEST(DNSCodecTest, PackCompressesWithCaseKept) {
  const Message m = SampleResponse();
  base::Result<std::vector<std::uint8_t>> wire = Pack(m);
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  base::Result<Message> back = Unpack(*wire);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(*back == m);
  EXPECT_EQ(back->wire, *wire);
  EXPECT_EQ(back->header.rcode, 16);
  // The answer's owner is a pointer to the question; the lower-case name is written out.
  const std::vector<std::uint8_t> pointer = {0xc0, 0x0c};
  EXPECT_NE(std::search(wire->begin(), wire->end(), pointer.begin(), pointer.end()), wire->end());
  const std::string text(wire->begin(), wire->end());
  EXPECT_NE(text.find("\x04host\x04"
                      "corp"),
            std::string::npos);
}

TEST(DNSCodecTest, PackRefusesWhatCannotBeWritten) {
  struct Case {
    const char* name;
    Message m;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    Message m = SampleResponse();
    change(m);
    cases.push_back({name, std::move(m)});
  };
  with("rcode without OPT", [](Message& m) { m.edns.reset(); });
  with("bad owner", [](Message& m) { m.answer[0].name = "a..b."; });
  with("A with IPv6",
       [](Message& m) { m.answer[1].data = AddressRdata{base::MustParseAddr("::1")}; });
  with("rdata of another type", [](Message& m) { m.answer[0].data = RawRdata{}; });
  with("OPT among records", [](Message& m) {
    m.additional.push_back({".", kDNSTypeOPT, 512, 0, RawRdata{}});
  });
  with("long TXT string", [](Message& m) {
    m.answer.push_back({"t.", kDNSTypeTXT, kClassIN, 0, TXTRdata{{std::string(256, 'a')}}});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Pack(c.m).ok());
  }
}

TEST(DNSCodecTest, UnpackRefusals) {
  // Header with one question of www.example. A IN, then the variations.
  const std::string head = "abcd01000001";
  const std::string q = "03777777076578616d706c650000010001";
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
  };
  const Case cases[] = {
      {"self pointer", head + "000000000000" + "c00c00010001", "does not point back"},
      {"label type 0x40", head + "000000000000" + "4161000010001", "label type"},
      {"counts", head + "ffff00000000" + q, "counts exceed"},
      {"A of 3 bytes", head + "000100000000" + q + "c00c000100010000000000030a0b0c",
       "wrong length"},
      {"name past rdata", head + "000100000000" + q + "c00c0005000100000000000203616263" + "00",
       "past its bounds"},
      {"OPT not root", head + "000000000001" + q + "c00c00290200000000000000", "root"},
      {"truncated", head + "000000000000" + "0377777700", "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Message> got = Unpack(testing::FromHex(c.hex));
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
  }
}

TEST(DNSCodecTest, ReplySkeleton) {
  Message q;
  q.header.id = 77;
  q.header.recursion_desired = true;
  q.header.checking_disabled = true;
  q.question.push_back({"a.example.", kDNSTypeAAAA, kClassIN});
  q.edns = Edns{4096, 0, true, 0, {{65001, {1}}}};
  Message r = MakeReply(q);
  EXPECT_EQ(r.header.id, 77);
  EXPECT_TRUE(r.header.response);
  EXPECT_TRUE(r.header.recursion_desired);
  EXPECT_TRUE(r.header.checking_disabled);
  EXPECT_EQ(r.question, q.question);
  ASSERT_TRUE(r.edns.has_value());
  EXPECT_TRUE(r.edns->dnssec_ok);
  EXPECT_TRUE(r.edns->options.empty());
  EXPECT_EQ(AdvertisedUDPSize(q), 4096u);

  // An OPT record without DO still gets one back (RFC 6891), a query without none.
  q.edns = Edns{1232, 0, false, 0, {{10, {1}}}};
  r = MakeReply(q);
  ASSERT_TRUE(r.edns.has_value());
  EXPECT_EQ(*r.edns, (Edns{1232, 0, false, 0, {}}));
  q.edns.reset();
  EXPECT_FALSE(MakeReply(q).edns.has_value());

  q.edns = Edns{4096, 0, true, 0, {}};
  q.header.opcode = kOpcodeNotify;
  r = MakeReply(q);
  EXPECT_FALSE(r.header.recursion_desired);
  EXPECT_FALSE(r.edns.has_value());
  EXPECT_EQ(AdvertisedUDPSize(r), kMinUDPSize);

  for (int op = 0; op < 16; ++op) {
    EXPECT_EQ(IsKnownOpcode(static_cast<std::uint8_t>(op)), op <= 6 && op != 3) << op;
  }
}

// A reply's OPT record follows its query's: dropped without one, added when missing, an
// upstream's own kept with its options.
TEST(DNSCodecTest, ReplyEdnsFollowsTheQuery) {
  const Edns upstream{1232, 0, false, 0, {{15, {0, 3}}}};
  const Edns asked{4096, 0, true, 0, {{10, {1}}}};
  struct Case {
    std::optional<Edns> query;
    std::optional<Edns> reply;
    std::optional<Edns> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, upstream, std::nullopt},
      {asked, std::nullopt, Edns{4096, 0, true, 0, {}}},
      {asked, upstream, upstream},
  };
  for (const Case& c : cases) {
    Message q;
    q.question.push_back({"a.example.", kDNSTypeA, kClassIN});
    q.edns = c.query;
    Message r = MakeReply(q);
    r.edns = c.reply;
    r.wire = {1, 2, 3};
    MatchReplyEdns(r, q);
    EXPECT_EQ(r.edns, c.want) << c.query.has_value() << c.reply.has_value();
    // Bytes that no longer match the message are dropped.
    EXPECT_EQ(r.wire.empty(), c.reply != c.want);
  }
}

TEST(DNSCodecTest, RecordText) {
  const Message m = SampleResponse();
  EXPECT_EQ(RecordText(m.answer[1]), "host.corp.example. 30 IN A 100.64.0.7");
  EXPECT_EQ(RecordText(m.additional[0]), "x. 1 IN TYPE65280 \\# 3 010203");
  Record chaos{"v.", kDNSTypeA, 3, 0, RawRdata{{1, 2}}};
  EXPECT_EQ(RecordText(chaos), "v. 0 CH A \\# 2 0102");
}

}  // namespace
}  // namespace cv::dnsmsg
