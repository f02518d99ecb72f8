#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platdns/fake_runner_testing.h"
#include "pkg/platform/platdns/logger.h"
#include "pkg/platform/platdns/windows_appliers.h"

namespace cv::platdns {
namespace {

using ::testing::ElementsAre;
using testing::ExpectGolden;
using testing::FakeRunner;
using testing::FormatCommands;
using ::testing::IsEmpty;

const base::AddrPort kService = base::MustParseAddrPort("100.100.0.53:53");

constexpr char kListInterfaces[] = "interface ipv4 show interfaces";

std::string InterfaceTable(const std::vector<std::string>& rows) {
  std::string table =
      "\r\nIdx     Met         MTU          State                Name\r\n"
      "---  ----------  ----------  ------------  ---------------------------\r\n";
  for (const std::string& row : rows) table += row + "\r\n";
  return table + "\r\n";
}

std::string ShowDNSKey(const std::string& name) {
  return "interface ip show dns name=\"" + name + "\"";
}

std::string StaticServers(const std::string& name, const std::vector<std::string>& servers) {
  std::string text = "\r\nConfiguration for interface \"" + name + "\"\r\n";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    text += (i == 0 ? "    Statically Configured DNS Servers:    "
                    : "                                          ") +
            servers[i] + "\r\n";
  }
  return text + "    Register with which suffix:           Primary only\r\n\r\n";
}

std::string DHCPServers(const std::string& name, const std::vector<std::string>& servers) {
  std::string text = "\r\nConfiguration for interface \"" + name + "\"\r\n";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    text += (i == 0 ? "    DNS servers configured through DHCP:  "
                    : "                                          ") +
            servers[i] + "\r\n";
  }
  return text + "    Register with which suffix:           Primary only\r\n\r\n";
}

struct NetshFixture {
  NetshFixture() {
    WindowsOptions options;
    options.runner = runner;
    applier = NewNetshApplier(options);
  }
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::unique_ptr<DNSApplier> applier;
};

TEST(NetshApplier, AddPutsTheServerFirstAndRemoveRestoresEachInterface) {
  NetshFixture fixture;
  fixture.runner->Answer(kListInterfaces,
                         {InterfaceTable({"  1          75  4294967295  connected     Loopback "
                                          "Pseudo-Interface 1",
                                          " 12          25        1500  connected     Ethernet",
                                          " 17          35        1500  connected     Wi-Fi  2"}),
                          {}});
  fixture.runner->Answer(ShowDNSKey("Ethernet"),
                         {StaticServers("Ethernet", {"192.0.2.1", "100.100.0.53"}), {}});
  fixture.runner->Answer(ShowDNSKey("Wi-Fi 2"), {DHCPServers("Wi-Fi 2", {"192.168.1.1"}), {}});

  ASSERT_FALSE(fixture.applier->AddDNSEntry({kService, "corvanet"}));
  ExpectGolden("netsh_add.golden", FormatCommands(fixture.runner->Commands()));

  // Now both interfaces name the service first and report no DHCP servers; the servers seen
  // before the add stay visible.
  fixture.runner->Answer(ShowDNSKey("Ethernet"),
                         {StaticServers("Ethernet", {"100.100.0.53", "192.0.2.1"}), {}});
  fixture.runner->Answer(ShowDNSKey("Wi-Fi 2"), {StaticServers("Wi-Fi 2", {"100.100.0.53"}), {}});
  base::Result<std::vector<Entry>> entries = fixture.applier->GetDNSEntries();
  ASSERT_TRUE(entries.ok());
  EXPECT_THAT(*entries, ElementsAre(Entry{base::MustParseAddrPort("192.168.1.1:53"), "dhcp"}));

  fixture.runner->ClearCommands();
  ASSERT_FALSE(fixture.applier->RemoveDNSEntry({kService, kSourceUnknown}));
  ExpectGolden("netsh_remove.golden", FormatCommands(fixture.runner->Commands()));

  // After the remove the interfaces are read again.
  entries = fixture.applier->GetDNSEntries();
  ASSERT_TRUE(entries.ok());
  EXPECT_THAT(*entries, IsEmpty());
}

TEST(NetshApplier, InterfaceNamesPassAsOneLiteralArgumentOrAreRefused) {
  logging::test::LogCapture capture;
  capture.Init();
  SetLogger(logging::NewLogger("DNS"));
  NetshFixture fixture;
  fixture.runner->Answer(
      kListInterfaces,
      {InterfaceTable({" 12          25        1500  connected     LAN $(Stop-Computer) & calc",
                       R"( 13          25        1500  connected     Evil" static 6.6.6.6 ")",
                       " 14          25        1500  connected     DHCP uplink 10.9.9.9",
                       " 15          25        1500",
                       "  x          25        1500  connected     NotAnIndex",
                       "  1          75  4294967295  connected     Loopback Pseudo-Interface 1"}),
       {}});
  fixture.runner->Answer(ShowDNSKey("DHCP uplink 10.9.9.9"),
                         {StaticServers("DHCP uplink 10.9.9.9", {"192.0.2.7"}), {}});

  ASSERT_FALSE(fixture.applier->AddDNSEntry({kService, "corvanet"}));
  ExpectGolden("netsh_hostile_names.golden", FormatCommands(fixture.runner->Commands()));
  EXPECT_THAT(
      capture.Console(),
      ::testing::HasSubstr(
          R"(platdns: skipping interface "Evil\" static 6.6.6.6 \"": its name holds a double quote)"));
  SetLogger({});
}

TEST(NetshApplier, RefusesWhatCannotReachACommandLineSafely) {
  struct Case {
    std::string name;
    base::AddrPort server;
    std::string want;
  };
  const Case cases[] = {
      {"other port", base::MustParseAddrPort("100.100.0.53:5353"),
       "Windows DNS management only supports port 53"},
      {"zoned address", base::MustParseAddrPort("[fe80::53%Wi-Fi]:53"),
       "invalid DNS server address fe80::53%Wi-Fi: a plain address without zone is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetshFixture fixture;
    EXPECT_EQ(fixture.applier->AddDNSEntry({c.server, ""}).Message(), c.want);
    EXPECT_EQ(fixture.applier->RemoveDNSEntry({c.server, ""}).Message(), c.want);
    EXPECT_TRUE(fixture.runner->Commands().empty());
  }
}

TEST(NetshApplier, FailuresStopAtTheFailingInterface) {
  struct Case {
    std::string name;
    std::string failing_key;
    bool remove;
    std::string want;
  };
  const Case cases[] = {
      {"list on add", kListInterfaces, false, "Failed to list network interfaces: exit status 1"},
      {"list on remove", kListInterfaces, true, "Failed to list network interfaces: exit status 1"},
      {"set", "interface ip set dns name=\"A\" static 100.100.0.53", false,
       "Failed to set DNS for interface A: exit status 1"},
      {"add", "interface ip add dns name=\"A\" addr=192.0.2.1 index=2", false,
       "Failed to add DNS for interface A: exit status 1"},
      {"back to DHCP", "interface ip set dns name=\"A\" source=dhcp", true,
       "Failed to set DNS to DHCP for interface A: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetshFixture fixture;
    fixture.runner->Answer(
        kListInterfaces,
        {InterfaceTable({" 12  25  1500  connected  A", " 13  25  1500  connected  B"}), {}});
    fixture.runner->Answer(ShowDNSKey("A"),
                           {StaticServers("A", c.remove ? std::vector<std::string>{"100.100.0.53"}
                                                        : std::vector<std::string>{"192.0.2.1"}),
                            {}});
    fixture.runner->Answer(c.failing_key, {"", base::Error::New("exit status 1")});
    const base::Error err = c.remove ? fixture.applier->RemoveDNSEntry({kService, ""})
                                     : fixture.applier->AddDNSEntry({kService, ""});
    EXPECT_EQ(err.Message(), c.want);
    for (const testing::RecordedCommand& command : fixture.runner->Commands()) {
      if (command.how != "Run") continue;  // reading B is fine, changing it is not
      EXPECT_THAT(command.args, ::testing::Not(::testing::Contains("name=\"B\"")))
          << "interface B was touched";
    }
  }
}

TEST(NetshApplier, ReadsDHCPServersOfEveryInterfaceOnce) {
  NetshFixture fixture;
  fixture.runner->Answer(kListInterfaces, {InterfaceTable({" 12  25  1500  connected  A",
                                                           " 13  25  1500  connected  B",
                                                           " 14  25  1500  connected  C"}),
                                           {}});
  fixture.runner->Answer(ShowDNSKey("A"), {DHCPServers("A", {"192.168.1.1", "192.168.1.2"}), {}});
  fixture.runner->Answer(ShowDNSKey("B"), {StaticServers("B", {"192.0.2.1"}), {}});
  // netsh's failure does not hide what it printed.
  fixture.runner->Answer(ShowDNSKey("C"), {DHCPServers("C", {"192.168.1.2", "10.0.0.1"}),
                                           base::Error::New("exit status 1")});
  base::Result<std::vector<Entry>> entries = fixture.applier->GetDNSEntries();
  ASSERT_TRUE(entries.ok());
  EXPECT_THAT(*entries, ElementsAre(Entry{base::MustParseAddrPort("192.168.1.1:53"), "dhcp"},
                                    Entry{base::MustParseAddrPort("192.168.1.2:53"), "dhcp"},
                                    Entry{base::MustParseAddrPort("10.0.0.1:53"), "dhcp"}));

  fixture.runner->Answer(kListInterfaces, {"", base::Error::New("exit status 1")});
  EXPECT_EQ(fixture.applier->GetDNSEntries().error().Message(),
            "failed to list network interfaces: exit status 1");
}

}  // namespace
}  // namespace cv::platdns
