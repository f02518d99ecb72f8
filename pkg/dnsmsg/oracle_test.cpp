// The codec against Debian's dnspython: messages dnspython writes unpack to dnspython's rdata
// texts and repack to what dnspython reads as the same message (names with their case, EDNS0
// options in order); the malformed ones are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/dnsmsg_testing.h"
#include "pkg/dnsmsg/text.h"
#include "tests/testsupport/shell.h"

namespace cv::dnsmsg {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string Script(const char* name) {
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / name).string();
}

testsupport::ShellResult Oracle(const std::string& args) {
  return testsupport::RunShell(std::string(kPython) + " " +
                               testsupport::ShellQuote(Script("dns_oracle.py")) + " " + args);
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(DNSOracleTest, DnspythonMessagesRoundTrip) {
  const testsupport::ShellResult run = Oracle("generate");
  ASSERT_EQ(run.exit_code, 0) << "python3-dnspython missing? (scripts/setup.sh)";
  const base::Json cases = base::Json::parse(run.output);
  base::Json pairs = base::Json::array();
  for (const auto& c : cases["good"]) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> wire = testing::FromHex(c["wire"].get<std::string>());
    base::Result<Message> m = Unpack(wire);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->wire, wire);
    const std::pair<const char*, const std::vector<Record>*> sections[] = {
        {"answer", &m->answer}, {"authority", &m->authority}, {"additional", &m->additional}};
    for (const auto& [section, records] : sections) {
      std::vector<std::string> want;
      for (const auto& t : c["texts"][section]) want.push_back(TrimRight(t.get<std::string>()));
      std::vector<std::string> got;
      for (const Record& r : *records) got.push_back(RdataText(r));
      EXPECT_EQ(got, want) << section;
    }
    base::Result<std::vector<std::uint8_t>> packed = Pack(*m);
    ASSERT_TRUE(packed.ok()) << packed.error().Message();
    base::Result<Message> again = Unpack(*packed);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_TRUE(*again == *m);
    pairs.push_back({{"name", name}, {"want", c["wire"]}, {"got", base::HexLower(*packed)}});
  }
  ASSERT_GE(pairs.size(), 5u);

  const std::filesystem::path input =
      std::filesystem::temp_directory_path() / ("dns_oracle_" + std::to_string(::getpid()));
  std::ofstream(input) << pairs.dump();
  const testsupport::ShellResult compared =
      Oracle("compare < " + testsupport::ShellQuote(input.string()));
  std::filesystem::remove(input);
  EXPECT_EQ(compared.exit_code, 0);
  EXPECT_EQ(compared.output, "");

  for (const auto& c : cases["bad"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_FALSE(Unpack(testing::FromHex(c["wire"].get<std::string>())).ok());
  }
  EXPECT_GE(cases["bad"].size(), 10u);
}

// Our type table against dnspython's: every number both know has one name, every name both
// know one number.
TEST(DNSTypesTest, AgreesWithDnspython) {
  const testsupport::ShellResult run = testsupport::RunShell(
      std::string(kPython) + " " + testsupport::ShellQuote(Script("dnspython_tables.py")));
  ASSERT_EQ(run.exit_code, 0) << "python3-dnspython missing? (scripts/setup.sh)";
  const base::Json tables = base::Json::parse(run.output);
  struct Table {
    const char* name;
    std::span<const DNSMnemonic> ours;
  };
  int compared = 0;
  for (const Table& table : {Table{"types", DNSTypes()}, Table{"rcodes", DNSRcodes()}}) {
    std::map<int, std::string> by_number;
    std::map<std::string, int> by_name;
    for (const DNSMnemonic& m : table.ours) {
      by_number[m.number] = std::string(m.name);
      by_name[std::string(m.name)] = m.number;
    }
    for (const auto& entry : tables[table.name]) {
      const int number = entry[0].get<int>();
      const std::string name = entry[1].get<std::string>();
      SCOPED_TRACE(std::string(table.name) + " " + name);
      if (by_number.contains(number)) {
        EXPECT_EQ(by_number[number], name);
        ++compared;
      }
      if (by_name.contains(name)) {
        EXPECT_EQ(by_name[name], number);
      }
    }
  }
  EXPECT_GT(compared, 90);
  EXPECT_EQ(DNSTypeName(65280), "TYPE65280");
  EXPECT_EQ(DNSRcodeName(3), "NXDOMAIN");
  EXPECT_EQ(DNSRcodeName(15), "RCODE15");
  EXPECT_EQ(DNSTypeFromName("aaaa"), 28);
}

}  // namespace
}  // namespace cv::dnsmsg
