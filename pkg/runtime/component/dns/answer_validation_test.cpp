#include "pkg/runtime/component/dns/answer_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/nameserver_testing.h"

namespace cv::component::dns {
namespace answer_validation_test {

using testing::A;
using testing::CNAME;
using testing::Scripted;

const std::vector<base::Prefix> kPrefixes = {base::MustParsePrefix("10.1.0.0/16")};
constexpr const char* kServer = "10.9.0.1:53";

dnsmsg::Record SRV(const std::string& name, const std::string& target) {
  return {name, dnsmsg::kDNSTypeSRV, dnsmsg::kClassIN, 60, dnsmsg::SRVRdata{0, 0, 443, target}};
}
dnsmsg::Record Other(const std::string& name, std::uint16_t type, dnsmsg::Rdata data) {
  return {name, type, dnsmsg::kClassIN, 60, std::move(data)};
}

// An HTTPS record with one parameter of key and value.
dnsmsg::Record HTTPS(const std::string& name, const std::string& target,
                     std::vector<dnsmsg::SvcParam> params) {
  return {name, dnsmsg::kDNSTypeHTTPS, dnsmsg::kClassIN, 60,
          dnsmsg::SVCBRdata{1, target, std::move(params)}};
}
dnsmsg::SvcParam Hint(const std::string& addr) {
  const base::Addr a = base::MustParseAddr(addr);
  return {static_cast<std::uint16_t>(a.Is4() ? 4 : 6), a.AsSlice()};
}

struct Lookup {
  std::string name;
  std::uint16_t type;
  Scripted reply;
};

struct Case {
  std::string title;
  std::vector<dnsmsg::Record> answer;
  std::vector<dnsmsg::Record> additional;
  std::vector<Lookup> lookups;
  bool accepted;
  std::vector<std::string> calls;
  std::uint16_t rcode = dnsmsg::kRcodeSuccess;
};

std::vector<dnsmsg::Record> Chain(int links) {
  std::vector<dnsmsg::Record> out;
  for (int i = 0; i < links; ++i) {
    out.push_back(
        CNAME("c" + std::to_string(i) + ".example.", "c" + std::to_string(i + 1) + ".example."));
  }
  out.push_back(A("c" + std::to_string(links) + ".example.", "10.1.0.1"));
  return out;
}

TEST(AnswerValidationTest, Cases) {
  using dnsmsg::kDNSTypeA;
  using dnsmsg::kDNSTypeAAAA;
  // 17 names that each need a lookup, every one answered within the prefixes.
  std::vector<dnsmsg::Record> seventeen;
  std::vector<Lookup> seventeen_lookups;
  for (int i = 0; i < 17; ++i) {
    const std::string t = "t" + std::to_string(i) + ".example.";
    seventeen.push_back(SRV("_x._tcp.example.", t));
    seventeen_lookups.push_back({t, kDNSTypeA, {0, {A(t, "10.1.0.9")}}});
  }
  std::vector<std::string> sixteen_calls;
  for (int i = 0; i < 16; ++i)
    sixteen_calls.push_back(std::string(kServer) + " t" + std::to_string(i) + ".example. A");

  const Case cases[] = {
      {"inside", {A("h.example.", "10.1.2.3")}, {}, {}, true, {}},
      {"one outside rejects the whole reply",
       {A("h.example.", "10.1.2.3"), A("h.example.", "192.168.1.1")},
       {},
       {},
       false,
       {}},
      {"additional record outside",
       {A("h.example.", "10.1.2.3")},
       {A("other.example.", "172.16.0.1")},
       {},
       false,
       {}},
      {"alias answered in the reply",
       {CNAME("www.example.", "app.example."), A("app.example.", "10.1.0.8")},
       {},
       {},
       true,
       {}},
      {"alias loop",
       {CNAME("a.example.", "b.example."), CNAME("b.example.", "a.example.")},
       {},
       {},
       false,
       {}},
      {"16 names in a chain", Chain(15), {}, {}, true, {}},
      {"17 CNAMEs before the address", Chain(17), {}, {}, false, {}},
      {"alias found by an A lookup",
       {CNAME("a.example.", "ext.example.")},
       {},
       {{"ext.example.", kDNSTypeA, {0, {A("ext.example.", "10.1.4.4")}}}},
       true,
       {std::string(kServer) + " ext.example. A"}},
      {"alias found by the AAAA lookup after an empty A",
       {CNAME("a.example.", "ext.example.")},
       {},
       {{"ext.example.", kDNSTypeA, {}},
        {"ext.example.", kDNSTypeAAAA, {0, {A("ext.example.", "::ffff:10.1.4.4")}}}},
       true,
       {std::string(kServer) + " ext.example. A", std::string(kServer) + " ext.example. AAAA"}},
      {"alias found by neither lookup",
       {CNAME("a.example.", "ext.example.")},
       {},
       {},
       false,
       {std::string(kServer) + " ext.example. A", std::string(kServer) + " ext.example. AAAA"}},
      {"lookup carrying an outside address stops at once",
       {CNAME("a.example.", "ext.example.")},
       {},
       {{"ext.example.", kDNSTypeA, {0, {A("ext.example.", "8.8.8.8")}}}},
       false,
       {std::string(kServer) + " ext.example. A"}},
      {"lookup reply whose own alias resolves",
       {CNAME("a.example.", "ext.example.")},
       {},
       {{"ext.example.", kDNSTypeA, {0, {CNAME("ext.example.", "far.example.")}}},
        {"far.example.", kDNSTypeA, {0, {A("far.example.", "10.1.0.5")}}}},
       true,
       {std::string(kServer) + " ext.example. A", std::string(kServer) + " far.example. A"}},
      {"SRV to the root is ignored", {SRV("_x._tcp.example.", ".")}, {}, {}, true, {}},
      {"SRV target must resolve",
       {SRV("_x._tcp.example.", "Host.Example")},
       {},
       {{"host.example.", kDNSTypeA, {0, {A("host.example.", "10.1.0.2")}}}},
       true,
       {std::string(kServer) + " host.example. A"}},
      {"a 17th lookup rejects", seventeen, {}, seventeen_lookups, false, sixteen_calls},
      {"MX and TXT alone",
       {Other("h.example.", dnsmsg::kDNSTypeMX, dnsmsg::MXRdata{10, "mail.elsewhere."}),
        Other("h.example.", dnsmsg::kDNSTypeTXT, dnsmsg::TXTRdata{{"x"}})},
       {},
       {},
       true,
       {}},
      {"NXDOMAIN", {A("h.example.", "8.8.8.8")}, {}, {}, true, {}, dnsmsg::kRcodeNameError},
      {"IPv4-mapped AAAA", {A("h.example.", "::ffff:10.1.2.3")}, {}, {}, true, {}},
      {"names differ in case and final dot",
       {CNAME("WWW.Example", "App.Example"), A("app.example.", "10.1.0.8")},
       {},
       {},
       true,
       {}},
      // Address hints of HTTPS and SVCB records are addresses clients connect to.
      {"HTTPS ipv4hint outside",
       {HTTPS("h.example.", ".", {Hint("192.0.2.1")})},
       {},
       {},
       false,
       {}},
      {"HTTPS hints inside",
       {HTTPS("h.example.", ".", {Hint("10.1.0.3"), Hint("::ffff:10.1.0.4")})},
       {},
       {},
       true,
       {}},
      {"HTTPS ipv6hint outside",
       {HTTPS("h.example.", ".", {Hint("2001:db8::1")})},
       {},
       {},
       false,
       {}},
      {"HTTPS hint of a bad length",
       {HTTPS("h.example.", ".", {{4, {10, 1, 0}}})},
       {},
       {},
       false,
       {}},
      {"HTTPS target must resolve",
       {HTTPS("h.example.", "svc.example.", {})},
       {},
       {{"svc.example.", kDNSTypeA, {0, {A("svc.example.", "203.0.113.5")}}}},
       false,
       {std::string(kServer) + " svc.example. A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    testing::ScriptedUpstreams upstreams;
    for (const Lookup& l : c.lookups) upstreams.Set(kServer, l.name, l.type, l.reply);
    const dnsmsg::Message query = testing::Query("h.example.");
    dnsmsg::Message reply = dnsmsg::MakeReply(query);
    reply.header.rcode = c.rcode;
    reply.answer = c.answer;
    reply.additional = c.additional;
    EXPECT_EQ(DNSResponseAllowedWithLookup(base::Background(), query, reply, kPrefixes,
                                           upstreams.Exchange(), testing::Upstream(kServer)),
              c.accepted);
    EXPECT_EQ(upstreams.Calls(), c.calls);
  }
}

TEST(AnswerValidationTest, FollowUpLookupsCarryTheQueryFlags) {
  dnsmsg::Message query = testing::Query("h.example.");
  query.header.checking_disabled = true;
  query.edns = dnsmsg::Edns{};
  query.edns->udp_size = 1400;
  query.edns->dnssec_ok = true;
  dnsmsg::Message reply = dnsmsg::MakeReply(query);
  reply.answer = {CNAME("h.example.", "ext.example.")};
  std::vector<dnsmsg::Message> sent;
  NameserverExchange lookup = [&](const base::Context&, const dnsmsg::Message& q,
                                  const Nameserver& ns) {
    sent.push_back(q);
    return ExchangeResult{std::nullopt, NameserverLabel(ns), base::Error::New("down")};
  };
  EXPECT_FALSE(DNSResponseAllowedWithLookup(base::Background(), query, reply, kPrefixes, lookup,
                                            testing::Upstream(kServer)));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].header.recursion_desired);
  EXPECT_TRUE(sent[0].header.checking_disabled);
  ASSERT_TRUE(sent[0].edns);
  EXPECT_EQ(sent[0].edns->udp_size, 1400);
  EXPECT_TRUE(sent[0].edns->dnssec_ok);
  EXPECT_EQ(sent[1].question.front().type, dnsmsg::kDNSTypeAAAA);
}

TEST(AnswerValidationTest, AddressAllowed) {
  EXPECT_TRUE(AddressAllowed(base::MustParseAddr("::ffff:10.1.0.1"), kPrefixes));
  EXPECT_FALSE(AddressAllowed(base::Addr(), kPrefixes));
  EXPECT_FALSE(AddressAllowed(base::MustParseAddr("10.2.0.1"), kPrefixes));
  EXPECT_FALSE(AddressAllowed(base::MustParseAddr("10.1.0.1"), {}));
}

}  // namespace answer_validation_test
}  // namespace cv::component::dns
