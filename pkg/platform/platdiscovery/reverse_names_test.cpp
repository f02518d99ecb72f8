#include "pkg/platform/platdiscovery/reverse_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"

namespace cv::platdiscovery {
namespace {

constexpr std::uint16_t kID = 0x4d2;
const std::string kName = "7.1.168.192.in-addr.arpa.";

dnsmsg::Record PTR(std::string owner, std::string target, std::uint16_t klass = dnsmsg::kClassIN) {
  return dnsmsg::Record{.name = std::move(owner),
                        .type = dnsmsg::kDNSTypePTR,
                        .klass = klass,
                        .ttl = 60,
                        .data = dnsmsg::NameRdata{std::move(target)}};
}

dnsmsg::Record CNAME(std::string owner, std::string target) {
  return dnsmsg::Record{.name = std::move(owner),
                        .type = dnsmsg::kDNSTypeCNAME,
                        .ttl = 60,
                        .data = dnsmsg::NameRdata{std::move(target)}};
}

// The answer a resolver gives to the query for kName, changed by edit.
std::vector<std::uint8_t> Answer(const std::function<void(dnsmsg::Message&)>& edit) {
  dnsmsg::Message m;
  m.header.id = kID;
  m.header.response = true;
  m.header.recursion_desired = true;
  m.question.push_back({.name = kName, .type = dnsmsg::kDNSTypePTR});
  edit(m);
  return dnsmsg::Pack(m).value();
}

TEST(ReverseNames, ReverseNameOfIPv4Only) {
  EXPECT_EQ(ReverseName(base::MustParseAddr("192.168.1.7")), kName);
  EXPECT_EQ(ReverseName(base::MustParseAddr("10.0.0.255")), "255.0.0.10.in-addr.arpa.");
  EXPECT_EQ(ReverseName(base::MustParseAddr("fd00::7")), "");
  EXPECT_EQ(ReverseName(base::Addr()), "");
}

TEST(ReverseNames, QueryAsksPTROfEachName) {
  const std::vector<std::uint8_t> wire = PackPTRQuery(kID, {kName}, true).value();
  const dnsmsg::Message query = dnsmsg::Unpack(wire).value();
  EXPECT_EQ(query.header.id, kID);
  EXPECT_FALSE(query.header.response);
  EXPECT_TRUE(query.header.recursion_desired);
  ASSERT_EQ(query.question.size(), 1u);
  EXPECT_EQ(query.question[0].name, kName);
  EXPECT_EQ(query.question[0].type, dnsmsg::kDNSTypePTR);
  EXPECT_EQ(query.question[0].klass, dnsmsg::kClassIN);
  EXPECT_FALSE(dnsmsg::Unpack(PackPTRQuery(kID, {kName}, false).value())->header.recursion_desired);
}

TEST(ReverseNames, UnicastAnswers) {
  struct Case {
    std::string name;
    std::function<void(dnsmsg::Message&)> edit;
    bool ok;
    bool final;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"names sorted without the final dot",
       [](dnsmsg::Message& m) {
         m.answer = {PTR(kName, "printer.lan."), PTR(kName, "alpha.lan."),
                     PTR("8.1.168.192.in-addr.arpa.", "other.lan.")};
       },
       true,
       true,
       {"alpha.lan", "printer.lan"}},
      {"owner in another case",
       [](dnsmsg::Message& m) { m.answer = {PTR("7.1.168.192.IN-ADDR.ARPA.", "nas.lan.")}; },
       true,
       true,
       {"nas.lan"}},
      {"through a delegation alias",
       [](dnsmsg::Message& m) {
         m.answer = {CNAME(kName, "7.0-25.1.168.192.in-addr.arpa."),
                     PTR("7.0-25.1.168.192.in-addr.arpa.", "host.example.")};
       },
       true,
       true,
       {"host.example"}},
      {"an alias loop ends",
       [](dnsmsg::Message& m) {
         m.answer = {CNAME(kName, "a.arpa."), CNAME("a.arpa.", kName)};
       },
       true,
       true,
       {}},
      {"no such name is final",
       [](dnsmsg::Message& m) { m.header.rcode = dnsmsg::kRcodeNameError; },
       true,
       true,
       {}},
      {"server failure asks the next resolver",
       [](dnsmsg::Message& m) {
         m.header.rcode = dnsmsg::kRcodeServerFailure;
         m.answer = {PTR(kName, "ignored.lan.")};
       },
       true,
       false,
       {}},
      {"refusal asks the next resolver",
       [](dnsmsg::Message& m) { m.header.rcode = dnsmsg::kRcodeRefused; },
       true,
       false,
       {}},
      {"truncated asks the next resolver",
       [](dnsmsg::Message& m) {
         m.header.truncated = true;
         m.answer = {PTR(kName, "host.lan.")};
       },
       true,
       false,
       {"host.lan"}},
      {"another id", [](dnsmsg::Message& m) { m.header.id = kID + 1; }, false, false, {}},
      {"a query, not an answer",
       [](dnsmsg::Message& m) { m.header.response = false; },
       false,
       false,
       {}},
      {"another opcode",
       [](dnsmsg::Message& m) { m.header.opcode = dnsmsg::kOpcodeStatus; },
       false,
       false,
       {}},
      {"another question",
       [](dnsmsg::Message& m) { m.question[0].name = "8.1.168.192.in-addr.arpa."; },
       false,
       false,
       {}},
      {"another question type",
       [](dnsmsg::Message& m) { m.question[0].type = dnsmsg::kDNSTypeA; },
       false,
       false,
       {}},
      {"no question", [](dnsmsg::Message& m) { m.question.clear(); }, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PTRAnswer> answer = ParsePTRAnswer(Answer(c.edit), kID, kName);
    ASSERT_EQ(answer.ok(), c.ok) << (answer.ok() ? "" : answer.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(answer->final, c.final);
    EXPECT_EQ(answer->names, c.names);
  }
}

// Bytes no resolver may send: each is refused and names nothing.
TEST(ReverseNames, MalformedAnswersAreRefused) {
  const std::vector<std::uint8_t> good =
      Answer([](dnsmsg::Message& m) { m.answer = {PTR(kName, "host.lan.")}; });
  // Header: id, flags (response), one question, one answer; the question's name points at
  // itself.
  const std::vector<std::uint8_t> pointer_loop = {0x04, 0xd2, 0x81, 0x80, 0,  1, 0,  1, 0,
                                                  0,    0,    0,    0xc0, 12, 0, 12, 0, 1};
  std::vector<std::uint8_t> long_label = {0x04, 0xd2, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 64};
  long_label.insert(long_label.end(), 64, 'a');
  long_label.insert(long_label.end(), {0, 0, 12, 0, 1});
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},           {0x04, 0xd2, 0x81}, std::vector<std::uint8_t>(good.begin(), good.end() - 3),
      pointer_loop, long_label,         trailing,
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ParsePTRAnswer(cases[i], kID, kName).ok());
    EXPECT_TRUE(
        ParseMDNSAnswer(cases[i], kID, {{kName, base::MustParseAddr("192.168.1.7")}}).empty());
  }
  EXPECT_EQ(ParsePTRAnswer(good, kID, kName)->names, std::vector<std::string>{"host.lan"});
}

TEST(ReverseNames, MDNSAnswersNameTheAskedAddresses) {
  const base::Addr seven = base::MustParseAddr("192.168.1.7");
  const base::Addr nine = base::MustParseAddr("192.168.1.9");
  const std::map<std::string, base::Addr> asked = {{kName, seven},
                                                   {"9.1.168.192.in-addr.arpa.", nine}};
  dnsmsg::Message m;
  m.header.id = kID;
  m.header.response = true;
  m.header.authoritative = true;
  // Cache-flush class, another case, the additional section; an owner not asked is ignored.
  m.answer = {PTR("7.1.168.192.in-addr.arpa.", "printer.local.", 0x8001),
              PTR("9.1.168.192.IN-ADDR.arpa.", "nas.local."),
              PTR("5.1.168.192.in-addr.arpa.", "stranger.local.")};
  m.additional = {PTR(kName, "printer-2.local."), PTR(kName, "printer.local.")};
  const std::vector<std::uint8_t> wire = dnsmsg::Pack(m).value();

  const std::vector<HostnameObservation> heard = ParseMDNSAnswer(wire, kID, asked);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].address, seven);
  EXPECT_EQ(heard[0].names, (std::vector<std::string>{"printer-2.local", "printer.local"}));
  EXPECT_EQ(heard[1].address, nine);
  EXPECT_EQ(heard[1].names, std::vector<std::string>{"nas.local"});

  EXPECT_TRUE(ParseMDNSAnswer(wire, kID + 1, asked).empty());
  m.header.response = false;
  EXPECT_TRUE(ParseMDNSAnswer(dnsmsg::Pack(m).value(), kID, asked).empty());
}

}  // namespace
}  // namespace cv::platdiscovery
