#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/platdns/fake_runner_testing.h"
#include "pkg/platform/platdns/windows_appliers.h"

namespace cv::platdns {
namespace {

using ::testing::ElementsAre;
using testing::ExpectGolden;
using testing::FakeRunner;
using testing::FormatCommands;
using ::testing::HasSubstr;

const base::AddrPort kService = base::MustParseAddrPort("100.100.0.53:53");

struct PowerShellFixture {
  explicit PowerShellFixture(std::string suffix = kInternalNodeNameSuffix) {
    WindowsOptions options;
    options.runner = runner;
    options.suffix = std::move(suffix);
    applier = NewPowerShellApplier(options);
  }
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::unique_ptr<DNSApplier> applier;
};

TEST(PowerShellApplier, AddRemoveAndRecoverRunTheirScripts) {
  PowerShellFixture add;
  ASSERT_FALSE(add.applier->AddDNSEntry({kService, "corvanet"}));
  ExpectGolden("powershell_add.golden", FormatCommands(add.runner->Commands()));

  PowerShellFixture remove;
  ASSERT_FALSE(remove.applier->RemoveDNSEntry({kService, kSourceUnknown}));
  ExpectGolden("powershell_remove.golden", FormatCommands(remove.runner->Commands()));

  PowerShellFixture recover;
  ASSERT_FALSE(recover.applier->Recover({kService, kSourceUnknown}));
  ExpectGolden("powershell_recover.golden", FormatCommands(recover.runner->Commands()));

  PowerShellFixture read;
  ASSERT_TRUE(read.applier->GetDNSEntries().ok());
  EXPECT_TRUE(read.applier->Detect());
  ExpectGolden("powershell_read_and_probe.golden", FormatCommands(read.runner->Commands()));
}

TEST(PowerShellApplier, HostileInputsAreRefusedBeforeAnyCommand) {
  struct Case {
    std::string name;
    std::string suffix;
    base::AddrPort server;
    std::string want;
  };
  const Case cases[] = {
      {"suffix with double quotes", R"(corva"; Remove-Item C:\ -Recurse; ")", kService,
       R"(invalid DNS suffix "corva\"; Remove-Item C:\\ -Recurse; \"")"},
      {"suffix with single quote", "corva'+(calc)+'", kService,
       R"(invalid DNS suffix "corva'+(calc)+'")"},
      {"suffix with subexpression", "$(Stop-Computer)", kService,
       R"x(invalid DNS suffix "$(Stop-Computer)")x"},
      {"suffix with empty label", "corva..internal", kService,
       R"(invalid DNS suffix "corva..internal")"},
      {"empty suffix", "", kService, R"(invalid DNS suffix "")"},
      {"label ending in hyphen", "corva-.internal", kService,
       R"(invalid DNS suffix "corva-.internal")"},
      {"zoned address", kInternalNodeNameSuffix, base::MustParseAddrPort("[fe80::1%eth0]:53"),
       "invalid DNS server address fe80::1%eth0: a plain address without zone is required"},
      {"other port", kInternalNodeNameSuffix, base::MustParseAddrPort("100.100.0.53:5353"),
       "Windows DNS management only supports port 53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PowerShellFixture fixture(c.suffix);
    EXPECT_EQ(fixture.applier->AddDNSEntry({c.server, "corvanet"}).Message(), c.want);
    EXPECT_EQ(fixture.applier->RemoveDNSEntry({c.server, kSourceUnknown}).Message(), c.want);
    EXPECT_EQ(fixture.applier->Recover({c.server, kSourceUnknown}).Message(), c.want);
    EXPECT_TRUE(fixture.runner->Commands().empty());
  }
}

TEST(PowerShellApplier, ValidSuffixesReachTheScriptQuoted) {
  PowerShellFixture fixture("Corp-1.example");
  ASSERT_FALSE(fixture.applier->AddDNSEntry({base::MustParseAddrPort("[fd00::53]:53"), ""}));
  const std::string script = fixture.runner->Commands().at(0).args.at(1);
  EXPECT_THAT(script, HasSubstr("if ($list -notcontains 'Corp-1.example') {"));
  EXPECT_THAT(script, HasSubstr("-NameServers 'fd00::53'"));
}

TEST(PowerShellApplier, FailuresCarryTheProcessErrorAndOutput) {
  PowerShellFixture fixture;
  fixture.runner->AnswerOthers({"Access is denied.\r\n", base::Error::New("exit status 1")});

  EXPECT_EQ(fixture.applier->AddDNSEntry({kService, ""}).Message(),
            "PowerShell NRPT setup failed: exit status 1, Output: Access is denied.\r\n");
  EXPECT_EQ(fixture.applier->RemoveDNSEntry({kService, ""}).Message(),
            "PowerShell NRPT teardown failed: exit status 1, Output: Access is denied.\r\n");
  EXPECT_EQ(fixture.applier->GetDNSEntries().error().Message(),
            "PowerShell command failed: exit status 1");

  // Recovery runs both steps although the first fails, and reports both.
  fixture.runner->ClearCommands();
  EXPECT_EQ(fixture.applier->Recover({kService, kSourceUnknown}).Message(),
            "PowerShell recovery (adapters) failed: exit status 1, Output: Access is denied.\r\n\n"
            "PowerShell recovery (NRPT) failed: exit status 1, Output: Access is denied.\r\n");
  EXPECT_EQ(fixture.runner->Commands().size(), 2u);
}

TEST(PowerShellApplier, ReadsStaticAndDHCPServersFirstOccurrenceFirst) {
  PowerShellFixture fixture;
  fixture.runner->AnswerOthers(
      {"static:10.0.0.1\r\ndhcp:10.0.0.1\r\nsomething else\r\ndhcp: 10.0.0.2 \r\n"
       "Static:10.0.0.3\ndhcp:not-an-address\n  static:fd00::1\n",
       {}});
  base::Result<std::vector<Entry>> entries = fixture.applier->GetDNSEntries();
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  EXPECT_THAT(*entries, ElementsAre(Entry{base::MustParseAddrPort("10.0.0.1:53"), "static"},
                                    Entry{base::MustParseAddrPort("10.0.0.2:53"), "dhcp"},
                                    Entry{base::MustParseAddrPort("[fd00::1]:53"), "static"}));
}

TEST(PowerShellApplier, DetectFollowsTheCmdletProbe) {
  PowerShellFixture fixture;
  fixture.runner->Answer(
      R"(-Command if (Get-Command "Get-DnsClientServerAddress" -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 })",
      {"", base::Error::New("exit status 1")});
  EXPECT_FALSE(fixture.applier->Detect());
  EXPECT_EQ(fixture.applier->Name(), "PowerShell");
  EXPECT_TRUE(fixture.applier->HasCapability(Capability::kApplyEntries));
  EXPECT_FALSE(fixture.applier->HasCapability(Capability::kCustomPorts));
}

}  // namespace
}  // namespace cv::platdns
