#include "pkg/runtime/component/dns/dns_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dnsmsg_testing.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "tests/testsupport/shell.h"

namespace cv::component::dns {
namespace dns_proxy_test {

using Bytes = std::vector<std::uint8_t>;
using dnsmsg::testing::FromHex;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string ErrorText(const base::Error& e) { return e ? e.Message() : ""; }

TEST(DNSProxyTest, SelectorVectors) {
  base::Result<Bytes> nineteen = MarshalDNSProxySelector("node", "id", "net-1", true);
  ASSERT_TRUE(nineteen.ok());
  EXPECT_EQ(*nineteen, Cat({FromHex("01010104"), B("node"), FromHex("0002"), B("id"),
                            FromHex("0005"), B("net-1")}));
  base::Result<DNSProxySelector> back = UnmarshalDNSProxySelector(*nineteen);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (DNSProxySelector{{"node", "id"}, "net-1", true}));

  // 8 bytes of header and lengths plus the texts: 1016 bytes fit exactly, 1017 do not.
  base::Result<Bytes> full =
      MarshalDNSProxySelector("node", std::string(1000, 'i'), "net-1-----12", false);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 1024u);
  EXPECT_TRUE(UnmarshalDNSProxySelector(*full).ok());
  EXPECT_EQ(
      ErrorText(
          MarshalDNSProxySelector("node", std::string(1001, 'i'), "net-1-----12", false).error()),
      "DNS proxy selector is 1025 bytes, maximum is 1024");

  EXPECT_EQ(ErrorText(MarshalDNSProxySelector(" ", "id", "n", false).error()),
            "DNS proxy selector fields must not be empty");
  EXPECT_EQ(ErrorText(MarshalDNSProxySelector(std::string(256, 't'), "id", "n", false).error()),
            "DNS proxy selector field is too long");
  EXPECT_EQ(ErrorText(MarshalDNSProxySelector("t", std::string(65536, 'i'), "n", false).error()),
            "DNS proxy selector field is too long");
  // Texts are trimmed before they are written.
  EXPECT_EQ(*MarshalDNSProxySelector(" node ", " id", "net-1 ", true), *nineteen);
}

TEST(DNSProxyTest, SelectorDecodeFailures) {
  const Bytes good = *MarshalDNSProxySelector("node", "id", "net-1", false);
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    Bytes payload;
    std::string error;
  } cases[] = {
      {FromHex("0101"), "invalid DNS proxy selector size"},
      {Bytes(1025, 1), "invalid DNS proxy selector size"},
      {with(0, 2), "unsupported DNS proxy protocol version 2"},
      {with(1, 2), "invalid DNS proxy message kind"},
      {with(2, 2), "invalid DNS proxy selector flags"},
      {with(2, 0x81), "invalid DNS proxy selector flags"},
      {FromHex("010100"), "invalid DNS proxy source type"},
      {FromHex("01010100"), "invalid DNS proxy source type"},
      {FromHex("0101000561"), "invalid DNS proxy source type"},
      {Cat({FromHex("01010004"), B("node")}), "invalid DNS proxy source ID"},
      {Cat({FromHex("01010004"), B("node"), FromHex("00")}), "invalid DNS proxy source ID"},
      {Cat({FromHex("01010004"), B("node"), FromHex("0000")}), "invalid DNS proxy source ID"},
      {Cat({FromHex("01010004"), B("node"), FromHex("0003"), B("id")}),
       "invalid DNS proxy source ID"},
      {Cat({FromHex("01010004"), B("node"), FromHex("0002"), B("id")}),
       "invalid DNS proxy Network ID"},
      {Cat({FromHex("01010004"), B("node"), FromHex("0002"), B("id"), FromHex("0000")}),
       "invalid DNS proxy Network ID"},
      {Cat({FromHex("01010004"), B("node"), FromHex("0002"), B("id"), FromHex("0006"), B("net-1")}),
       "invalid DNS proxy Network ID"},
      {Cat({good, FromHex("00")}), "invalid DNS proxy Network ID"},
      {Cat({FromHex("01010003"), B("any"), FromHex("0002"), B("id"), FromHex("0001"), B("n")}),
       "invalid empty or fallback DNS proxy selector"},
      {Cat({FromHex("01010005"), B(" any "), FromHex("0002"), B("id"), FromHex("0001"), B("n")}),
       "invalid empty or fallback DNS proxy selector"},
      {Cat({FromHex("01010004"), B("node"), FromHex("0002"), B("  "), FromHex("0001"), B("n")}),
       "invalid empty or fallback DNS proxy selector"},
  };
  for (const Case& c : cases) {
    base::Result<DNSProxySelector> s = UnmarshalDNSProxySelector(c.payload);
    ASSERT_FALSE(s.ok()) << base::HexLower(c.payload);
    EXPECT_EQ(s.error().Message(), c.error) << base::HexLower(c.payload);
  }
}

TEST(DNSProxyTest, RelayTraceEncodingCutsAndMarks) {
  base::Result<EncodedRelayTrace> empty = MarshalDNSRelayTrace({"", {}, true, false});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->payload, FromHex("0102010000"));
  EXPECT_EQ(*UnmarshalDNSRelayTrace(empty->payload), (DNSRelayTraceMetadata{"", {}, true, false}));

  DNSRelayTraceMetadata twenty{"", {}, true, false};
  for (int i = 0; i < 20; ++i)
    twenty.attempts.push_back({"10.1.0." + std::to_string(i) + ":53", "timeout"});
  base::Result<EncodedRelayTrace> cut = MarshalDNSRelayTrace(twenty);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->payload[2], 0x02);
  EXPECT_EQ(cut->payload[4], 16);
  EXPECT_EQ(cut->metadata.attempts.size(), 16u);
  EXPECT_FALSE(cut->metadata.complete);
  EXPECT_TRUE(cut->metadata.truncated);
  EXPECT_EQ(*UnmarshalDNSRelayTrace(cut->payload), cut->metadata);

  base::Result<EncodedRelayTrace> long_reason =
      MarshalDNSRelayTrace({std::string(300, 'r'), {}, true, false});
  ASSERT_TRUE(long_reason.ok());
  EXPECT_EQ(long_reason->payload[2], 0x02);
  EXPECT_EQ(long_reason->payload[3], 255);
  EXPECT_EQ(long_reason->metadata.failure_reason, std::string(255, 'r'));

  // Attempts that do not fit 1024 bytes are dropped from the end.
  DNSRelayTraceMetadata wide{"", {}, true, false};
  for (int i = 0; i < 5; ++i) wide.attempts.push_back({std::string(200, 'e'), "answered"});
  base::Result<EncodedRelayTrace> dropped = MarshalDNSRelayTrace(wide);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->metadata.attempts.size(), 4u);
  EXPECT_TRUE(dropped->metadata.truncated);
  EXPECT_LE(dropped->payload.size(), 1024u);

  EXPECT_EQ(
      ErrorText(MarshalDNSRelayTrace({"", {{std::string(256, 'e'), "x"}}, true, false}).error()),
      "DNS relay trace field is too long");
  // Trimmed texts on the way out.
  EXPECT_EQ(MarshalDNSRelayTrace({" r ", {{" 10.1.0.2:53 ", " timeout "}}, false, false})->payload,
            Cat({FromHex("01020001"), B("r"), FromHex("010b"), B("10.1.0.2:53"), FromHex("07"),
                 B("timeout")}));
}

TEST(DNSProxyTest, RelayTraceDecodeFailures) {
  struct Case {
    Bytes payload;
    std::string error;
  } cases[] = {
      {FromHex("01020100"), "invalid DNS relay trace size"},
      {Bytes(1025, 0), "invalid DNS relay trace size"},
      {FromHex("0201010000"), "invalid DNS relay trace envelope"},
      {FromHex("0101010000"), "invalid DNS relay trace envelope"},
      {FromHex("0102040000"), "invalid DNS relay trace flags"},
      {FromHex("0102010100"), "invalid DNS relay trace failure"},
      {FromHex("010201056162"), "invalid DNS relay trace failure"},
      {FromHex("0102010011"), "too many DNS relay trace attempts"},
      {FromHex("0102010001"), "invalid DNS relay trace endpoint"},
      {FromHex("010201000100"), "invalid DNS relay trace endpoint"},
      {FromHex("01020100010561"), "invalid DNS relay trace endpoint"},
      {FromHex("0102010001016101"), "invalid DNS relay trace outcome"},
      {FromHex("0102010001016100"), "invalid DNS relay trace outcome"},
      {FromHex("01020100010161016200"), "trailing DNS relay trace data"},
      {FromHex("010201000000"), "trailing DNS relay trace data"},
  };
  for (const Case& c : cases) {
    base::Result<DNSRelayTraceMetadata> m = UnmarshalDNSRelayTrace(c.payload);
    ASSERT_FALSE(m.ok()) << base::HexLower(c.payload);
    EXPECT_EQ(m.error().Message(), c.error) << base::HexLower(c.payload);
  }
  // Texts are taken as they stand.
  EXPECT_EQ(*UnmarshalDNSRelayTrace(FromHex("0102030120010220620101")),
            (DNSRelayTraceMetadata{" ", {{" b", "\x01"}}, true, true}));
}

dnsmsg::Edns Options(std::initializer_list<dnsmsg::EdnsOption> options, std::uint16_t size = 4096) {
  dnsmsg::Edns e;
  e.udp_size = size;
  e.options = options;
  return e;
}

TEST(DNSProxyTest, SelectorInMessages) {
  const DNSProxySelector selector{{"node", "node-a"}, "net-17", false};
  const Bytes payload = *MarshalDNSProxySelector("node", "node-a", "net-17", false);
  dnsmsg::Message q = testing::Query("db.corp.example.");
  q.edns = Options({{65001, FromHex("0101")},
                    {10, FromHex("0102")},
                    {65001, FromHex("01")},
                    {12, FromHex("00")}});
  q.wire = {1, 2};
  base::Result<dnsmsg::Message> proxied = WithDNSProxySelector(q, selector);
  ASSERT_TRUE(proxied.ok());
  EXPECT_TRUE(proxied->wire.empty());
  EXPECT_EQ(proxied->edns->udp_size, 4096);
  EXPECT_EQ(proxied->edns->options,
            (std::vector<dnsmsg::EdnsOption>{
                {10, FromHex("0102")}, {12, FromHex("00")}, {65001, payload}}));
  EXPECT_EQ(q.edns->options.size(), 4u);  // the given query is untouched

  dnsmsg::Message plain = testing::Query("db.corp.example.");
  base::Result<dnsmsg::Message> sized = WithDNSProxySelector(plain, selector);
  ASSERT_TRUE(sized.ok());
  EXPECT_EQ(sized->edns->udp_size, kDNSProxyUDPSize);
  EXPECT_EQ(ErrorText(WithDNSProxySelector(plain, {{"", "x"}, "n", false}).error()),
            "DNS proxy selector fields must not be empty");

  base::Result<SelectorExtraction> got = ExtractDNSProxySelector(*proxied);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->selector, selector);
  EXPECT_EQ(got->query.edns->options,
            (std::vector<dnsmsg::EdnsOption>{{10, FromHex("0102")}, {12, FromHex("00")}}));

  struct Case {
    std::optional<dnsmsg::Edns> edns;
    std::string error;
  } cases[] = {
      {std::nullopt, "DNS proxy selector count is 0, want 1"},
      {Options({{10, FromHex("01")}}), "DNS proxy selector count is 0, want 1"},
      {Options({{65001, payload}, {65001, payload}}), "DNS proxy selector count is 2, want 1"},
      {Options({{65001, {}}}), "invalid DNS proxy option size"},
      {Options({{65001, Bytes(1025, 1)}, {65001, FromHex("00")}}), "invalid DNS proxy option size"},
      {Options({{65001, FromHex("020100")}}), "unsupported DNS proxy protocol version 2"},
  };
  for (const Case& c : cases) {
    dnsmsg::Message m = plain;
    m.edns = c.edns;
    base::Result<SelectorExtraction> r = ExtractDNSProxySelector(m);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(DNSProxyTest, RelayTraceInMessages) {
  dnsmsg::Message reply = dnsmsg::MakeReply(testing::Query("db.corp.example."));
  base::Result<std::optional<DNSRelayTraceMetadata>> none = ExtractDNSRelayTraceResponse(reply);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  const DNSRelayTraceMetadata meta{"", {{"10.1.0.2:53", "answered"}}, true, false};
  reply.edns = Options({{65001, FromHex("0101")}, {3, FromHex("aa")}}, 1400);
  base::Result<dnsmsg::Message> with = WithDNSRelayTraceResponse(reply, meta);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->edns->udp_size, 1400);
  ASSERT_EQ(with->edns->options.size(), 2u);
  EXPECT_EQ(with->edns->options[0].code, 3);
  base::Result<std::optional<DNSRelayTraceMetadata>> got = ExtractDNSRelayTraceResponse(*with);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, meta);
  EXPECT_EQ(with->edns->options.size(), 2u);  // not stripped

  dnsmsg::Message two = *with;
  two.edns->options.push_back(two.edns->options.back());
  EXPECT_EQ(ErrorText(ExtractDNSRelayTraceResponse(two).error()),
            "DNS proxy trace response count is 2, want 1");
  dnsmsg::Message bad = reply;
  bad.edns = Options({{65001, FromHex("0102080000")}});
  EXPECT_EQ(ErrorText(ExtractDNSRelayTraceResponse(bad).error()), "invalid DNS relay trace flags");

  StripDNSProxyOptions(*with);
  EXPECT_EQ(with->edns->options, (std::vector<dnsmsg::EdnsOption>{{3, FromHex("aa")}}));
}

// Both ways against a codec written in Python from the option's tables, inside messages that
// dnspython packs and reads.
std::string Oracle(const std::string& args) {
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "testdata" / "proxy_oracle.py").string();
  testsupport::ShellResult run =
      testsupport::RunShell("/usr/bin/python3 " + testsupport::ShellQuote(script) + " " + args);
  EXPECT_EQ(run.exit_code, 0) << "python3-dnspython missing? (scripts/setup.sh)";
  return run.output;
}

TEST(DNSProxyTest, AgreesWithAnIndependentCodecInDnspythonMessages) {
  const base::Json cases = base::Json::parse(Oracle("generate"));
  ASSERT_GE(cases.size(), 6u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    base::Result<dnsmsg::Message> m = dnsmsg::Unpack(FromHex(c["wire"].get<std::string>()));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    const base::Json& f = c["fields"];
    if (c["kind"] == "selector") {
      base::Result<SelectorExtraction> s = ExtractDNSProxySelector(*m);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_EQ(s->selector, (DNSProxySelector{{f[0].get<std::string>(), f[1].get<std::string>()},
                                               f[2].get<std::string>(),
                                               f[3].get<bool>()}));
      ASSERT_EQ(s->query.edns->options.size(), 1u);
      EXPECT_EQ(s->query.edns->options[0].code, 10);
    } else {
      base::Result<std::optional<DNSRelayTraceMetadata>> t = ExtractDNSRelayTraceResponse(*m);
      ASSERT_TRUE(t.ok() && *t) << ErrorText(t.ok() ? base::Error() : t.error());
      DNSRelayTraceMetadata want{f["failure"].get<std::string>(),
                                 {},
                                 f["complete"].get<bool>(),
                                 f["truncated"].get<bool>()};
      for (const auto& a : f["attempts"]) want.attempts.push_back({a[0], a[1]});
      EXPECT_EQ(**t, want);
    }
  }

  // And what this side writes, the other side reads.
  dnsmsg::Message q = testing::Query("db.corp.example.");
  q.edns = Options({{10, FromHex("0102030405060708")}});
  const dnsmsg::Message proxied = *WithDNSProxySelector(q, {{"net", "office"}, "lan-2", true});
  const dnsmsg::Message unsized =
      *WithDNSProxySelector(testing::Query("x.example."), {{"node", "n-1"}, "net-9", false});
  DNSRelayTraceMetadata meta{"upstream-failure", {}, true, false};
  for (int i = 0; i < 18; ++i)
    meta.attempts.push_back({"[fd00::" + std::to_string(i) + "]:53", "servfail"});
  const dnsmsg::Message traced = *WithDNSRelayTraceResponse(dnsmsg::MakeReply(q), meta);
  std::string args = "decode";
  for (const dnsmsg::Message* m : {&proxied, &unsized, &traced}) {
    args += " " + base::HexLower(*dnsmsg::Pack(*m));
  }
  const base::Json read = base::Json::parse(Oracle(args));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0]["selector"], base::Json::parse(R"(["net", "office", "lan-2", true])"));
  EXPECT_EQ(read[0]["other"], base::Json::parse("[10]"));
  EXPECT_EQ(read[0]["payload"], 4096);
  EXPECT_EQ(read[1]["selector"], base::Json::parse(R"(["node", "n-1", "net-9", false])"));
  EXPECT_EQ(read[1]["payload"], 1232);
  EXPECT_EQ(read[2]["trace"]["failure"], "upstream-failure");
  EXPECT_EQ(read[2]["trace"]["attempts"].size(), 16u);
  EXPECT_EQ(read[2]["trace"]["complete"], false);
  EXPECT_EQ(read[2]["trace"]["truncated"], true);
}

}  // namespace dns_proxy_test
}  // namespace cv::component::dns
