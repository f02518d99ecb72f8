#include "pkg/platform/platdns/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platdns/fake_runner_testing.h"
#include "pkg/platform/platdns/logger.h"
#include "pkg/platform/platdns/windows_appliers.h"

namespace cv::platdns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::AddrPort kService = base::MustParseAddrPort("100.100.0.53:53");
const Entry kHostServer{base::MustParseAddrPort("192.0.2.1:53"), "dhcp"};

// An applier with chosen capabilities that records what reaches it.
class FakeApplier : public DNSApplier {
 public:
  FakeApplier(std::string name, bool detects, std::set<Capability> capabilities)
      : name_(std::move(name)), detects_(detects), capabilities_(std::move(capabilities)) {}

  base::Error AddDNSEntry(const Entry& entry) override { return Record("add", entry); }
  bool Detect() override { return detects_; }
  base::Result<std::vector<Entry>> GetDNSEntries() override {
    std::lock_guard lock(mu_);
    if (entries_error_) return entries_error_;
    return entries_;
  }
  bool HasCapability(Capability capability) const override {
    return capabilities_.count(capability) != 0;
  }
  std::string Name() const override { return name_; }
  base::Error Recover(const Entry& entry) override { return Record("recover", entry); }
  base::Error RemoveDNSEntry(const Entry& entry) override { return Record("remove", entry); }
  base::Error WatchDNSChanges(const base::Context&, EntriesCallback on_change,
                              WatchFailureCallback) override {
    on_change({kHostServer});
    return Record("watch", {});
  }

  void SetEntries(std::vector<Entry> entries, base::Error err = {}) {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
    entries_error_ = std::move(err);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  base::Error Record(const std::string& call, const Entry& entry) {
    std::lock_guard lock(mu_);
    calls_.push_back(entry.entry.IsValid() ? call + " " + entry.entry.String() + " " + entry.source
                                           : call);
    return {};
  }

  const std::string name_;
  const bool detects_;
  const std::set<Capability> capabilities_;
  std::mutex mu_;
  std::vector<Entry> entries_ = {kHostServer};
  base::Error entries_error_;
  std::vector<std::string> calls_;
};

class SearchDomainsApplier : public FakeApplier, public DNSSearchDomainsApplier {
 public:
  using FakeApplier::FakeApplier;
  base::Result<std::vector<std::string>> GetDNSSearchDomains() override {
    return std::vector<std::string>{"corp.example", "example"};
  }
};

const std::set<Capability> kWindowsCapabilities = {
    Capability::kApplyEntries, Capability::kReadEntries, Capability::kWatchChanges};

template <class Applier = FakeApplier>
std::pair<std::shared_ptr<Manager>, Applier*> ManagerOver(std::set<Capability> capabilities,
                                                          ManagerOptions options = {}) {
  auto applier = std::make_unique<Applier>("fake", true, std::move(capabilities));
  Applier* raw = applier.get();
  std::vector<std::unique_ptr<DNSApplier>> appliers;
  appliers.push_back(std::move(applier));
  return {NewManager(std::move(appliers), options), raw};
}

TEST(NewManager, UsesTheFirstApplierThatDetectsElseNoop) {
  logging::test::LogCapture capture;
  capture.Init();
  SetLogger(logging::NewLogger("DNS"));

  std::vector<std::unique_ptr<DNSApplier>> appliers;
  appliers.push_back(std::make_unique<FakeApplier>("first", false, kWindowsCapabilities));
  appliers.push_back(std::make_unique<FakeApplier>("second", true, kWindowsCapabilities));
  appliers.push_back(std::make_unique<FakeApplier>("third", true, kWindowsCapabilities));
  EXPECT_EQ(NewManager(std::move(appliers))->GetDNSApplierName(), "second");
  EXPECT_EQ(capture.Console(), "");

  appliers.clear();
  appliers.push_back(std::make_unique<FakeApplier>("first", false, kWindowsCapabilities));
  std::shared_ptr<Manager> noop = NewManager(std::move(appliers));
  SetLogger({});
  EXPECT_THAT(capture.Console(),
              HasSubstr("platdns: no DNS applier detected, falling back to noop"));

  EXPECT_EQ(noop->GetDNSApplierName(), "noop");
  EXPECT_FALSE(noop->CanUseCustomDNSPorts());
  EXPECT_EQ(noop->AddDNSEntry({kService, "corvanet"}).Message(),
            "platdns: no DNS applier can set DNS entries");
  EXPECT_EQ(noop->RemoveDNSEntry(kService).Message(),
            "platdns: no DNS applier can remove DNS entries");
  EXPECT_FALSE(noop->Recovery(kService));
  EXPECT_THAT(noop->GetDNSEntries().value(), IsEmpty());
  EXPECT_THAT(noop->GetDNSResolvers().value(), IsEmpty());
  EXPECT_THAT(noop->GetDNSSearchDomains().value(), IsEmpty());
  EXPECT_FALSE(noop->WatchDNSChanges(base::Background(), [](const std::vector<Entry>&) {}, {}));
}

TEST(NewManagerWindows, PicksPowerShellWhenItsProbeSucceedsElseNetsh) {
  for (bool probe_succeeds : {true, false}) {
    SCOPED_TRACE(probe_succeeds);
    auto runner = std::make_shared<testing::FakeRunner>();
    if (!probe_succeeds) runner->AnswerOthers({"", base::Error::New("exit status 1")});
    WindowsOptions options;
    options.runner = runner;
    std::shared_ptr<Manager> manager = NewManagerWindows(options);
    EXPECT_EQ(manager->GetDNSApplierName(), probe_succeeds ? "PowerShell" : "Netsh");
    EXPECT_FALSE(manager->CanUseCustomDNSPorts());
  }
}

TEST(GenericManager, ForwardsEntriesWithTheirSources) {
  auto [manager, applier] = ManagerOver(kWindowsCapabilities);
  EXPECT_FALSE(manager->AddDNSEntry({kService, "corvanet"}));
  EXPECT_FALSE(manager->RemoveDNSEntry(kService));
  EXPECT_FALSE(manager->Recovery(kService));
  EXPECT_THAT(applier->Calls(),
              ElementsAre("add 100.100.0.53:53 corvanet", "remove 100.100.0.53:53 unknown",
                          "recover 100.100.0.53:53 unknown"));
  EXPECT_THAT(manager->GetDNSEntries().value(), ElementsAre(kHostServer));
}

TEST(GenericManager, ResolversCarryTheSearchDomainsWhenTheApplierKnowsThem) {
  auto [plain, plain_applier] = ManagerOver(kWindowsCapabilities);
  EXPECT_THAT(plain->GetDNSResolvers().value(),
              ElementsAre(Resolver{kHostServer.entry, "dhcp", {}, {}}));

  auto [with_domains, applier] = ManagerOver<SearchDomainsApplier>(kWindowsCapabilities);
  const Entry second{base::MustParseAddrPort("192.0.2.2:53"), "static"};
  applier->SetEntries({kHostServer, second});
  const std::vector<std::string> domains = {"corp.example", "example"};
  EXPECT_THAT(with_domains->GetDNSResolvers().value(),
              ElementsAre(Resolver{kHostServer.entry, "dhcp", domains, {}},
                          Resolver{second.entry, "static", domains, {}}));
  EXPECT_EQ(with_domains->GetDNSSearchDomains().value(), domains);

  applier->SetEntries({}, base::Error::New("netsh is gone"));
  EXPECT_EQ(with_domains->GetDNSResolvers().error().Message(), "netsh is gone");

  auto [unreadable, unused] = ManagerOver<SearchDomainsApplier>({Capability::kApplyEntries});
  EXPECT_THAT(unreadable->GetDNSResolvers().value(), IsEmpty());
  EXPECT_THAT(unreadable->GetDNSEntries().value(), IsEmpty());
}

TEST(GenericManager, WatchesThroughTheApplierElsePollsElseNothing) {
  auto [watching, watching_applier] = ManagerOver(kWindowsCapabilities);
  int calls = 0;
  EXPECT_FALSE(watching->WatchDNSChanges(base::Background(),
                                         [&](const std::vector<Entry>&) { ++calls; }, {}));
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(watching_applier->Calls(), ElementsAre("watch"));

  auto [polled, polled_applier] = ManagerOver({Capability::kApplyEntries, Capability::kReadEntries},
                                              ManagerOptions{std::chrono::milliseconds(5)});
  base::Chan<std::vector<Entry>> reports(16);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_FALSE(polled->WatchDNSChanges(
      ctx, [&](const std::vector<Entry>& list) { reports.TrySend(list); }, {}));
  auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  EXPECT_EQ(reports.Recv(wait_ctx).value(), std::vector<Entry>({kHostServer}));
  const Entry other{base::MustParseAddrPort("192.0.2.9:53"), "dhcp"};
  polled_applier->SetEntries({other});
  EXPECT_EQ(reports.Recv(wait_ctx).value(), std::vector<Entry>({other}));
  wait_cancel();
  cancel();
  EXPECT_THAT(polled_applier->Calls(), IsEmpty());

  auto [blind, blind_applier] = ManagerOver({Capability::kApplyEntries});
  EXPECT_FALSE(blind->WatchDNSChanges(base::Background(), [](const std::vector<Entry>&) {}, {}));
  EXPECT_THAT(blind_applier->Calls(), IsEmpty());
}

TEST(EntrySliceEqual, IgnoresOrderButNotSourcesOrLength) {
  const Entry a{base::MustParseAddrPort("192.0.2.1:53"), "dhcp"};
  const Entry b{base::MustParseAddrPort("192.0.2.2:53"), "dhcp"};
  const Entry a_static{a.entry, "static"};
  EXPECT_TRUE(EntrySliceEqual({a, b}, {b, a}));
  EXPECT_TRUE(EntrySliceEqual({}, {}));
  EXPECT_FALSE(EntrySliceEqual({a, b}, {a}));
  EXPECT_FALSE(EntrySliceEqual({a}, {a_static}));
  // Repeated entries are not counted.
  EXPECT_TRUE(EntrySliceEqual({a, b}, {a, a}));
}

}  // namespace
}  // namespace cv::platdns
