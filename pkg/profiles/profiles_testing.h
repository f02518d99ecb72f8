// Test support: a system runtime that answers the information queries from fields (InfoRuntime),
// records the lifecycle requests and per-profile calls it receives, and offers the diagnostics
// and node-command faces; and a manager over it with its own bus, tables and name folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/profiles/profshared/profshared_testing.h"
#include "pkg/profiles/single_user_manager.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::profiles::testing {

class FakeSystemRuntime final : public profshared::testing::InfoRuntime,
                                public runtime::RuntimeDiagnosticsAPI,
                                public runtime::RuntimeNodeCommandsAPI,
                                public utils::LaunchAPI {
 public:
  // Failures of the lifecycle requests and of the diagnostics and node calls.
  base::Error activate_error, deactivate_error, unregister_error, forget_error;
  base::Error diagnostics_error = runshared::ErrDiagnosticsUnavailable;
  // What Deactivate changes the uplink state to (a registration-check connection).
  std::string uplink_after_deactivate = std::string(runshared::kUplinkStateRegistered);

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Error Start() override { return Record("Start", {}); }
  void Stop() override { Record("Stop", {}).IgnoreError(); }  // nothing fails here
  void WaitStopped() override {}

  base::Error Activate(const base::Context&) override { return Record("Activate", activate_error); }
  base::Error Deactivate(const base::Context&) override {
    if (!deactivate_error) uplink.state = uplink_after_deactivate;
    return Record("Deactivate", deactivate_error);
  }
  base::Error Unregister(const base::Context&) override {
    if (!unregister_error) registration.is_registered = false;
    return Record("Unregister", unregister_error);
  }
  base::Error ForgetRegistration(const base::Context&) override {
    if (!forget_error) registration.is_registered = false;
    return Record("ForgetRegistration", forget_error);
  }
  base::Error ResumeRegistration(const base::Context&) override {
    return Record("ResumeRegistration", {});
  }
  base::Result<runtime::NodesPage> GetNodes(const base::Context&, const std::string& search,
                                            bool favorites, std::int64_t offset,
                                            std::int64_t limit) override {
    Record("GetNodes " + search, {}).IgnoreError();  // only recorded
    runtime::NodesPage page;
    page.etag = "etag-1";
    page.page.offset = offset;
    page.page.limit = limit;
    (void)favorites;
    return page;
  }
  base::Result<runshared::ConnectivitySnapshot> GetConnectivityTargets(
      const base::Context&) override {
    Record("GetConnectivityTargets", {}).IgnoreError();  // only recorded
    return runshared::ConnectivitySnapshot{};
  }
  base::Result<runshared::Node> ReplaceNodeConnectivityTargets(
      const base::Context&, const std::string& serial,
      const std::vector<connectivity::TargetID>& ids) override {
    std::string call = "ReplaceNodeConnectivityTargets " + serial;
    for (const auto& id : ids) call += " " + id;
    Record(call, {}).IgnoreError();  // only recorded
    return runshared::Node{};
  }

  base::Result<runshared::DNSCacheClearResult> ClearDNS(const base::Context&, const std::string&,
                                                        const std::string&) override {
    return Diagnostics<runshared::DNSCacheClearResult>("ClearDns");
  }
  base::Result<runshared::ConntrackFlowsSnapshot> GetConntrackFlows(const base::Context&) override {
    return Diagnostics<runshared::ConntrackFlowsSnapshot>("GetConntrackFlows");
  }
  base::Result<runshared::DNSSnapshot> GetDNS(const base::Context&) override {
    return Diagnostics<runshared::DNSSnapshot>("GetDns");
  }
  base::Result<runshared::DNSSourceResolverSnapshot> GetDNSResolver(const base::Context&,
                                                                    const std::string&) override {
    return Diagnostics<runshared::DNSSourceResolverSnapshot>("GetDnsResolver");
  }
  base::Result<runshared::FirewallRulesSnapshot> GetFirewallRules(const base::Context&) override {
    return Diagnostics<runshared::FirewallRulesSnapshot>("GetFirewallRules");
  }
  base::Result<runshared::MasqueradingSnapshot> GetMasquerading(const base::Context&) override {
    return Diagnostics<runshared::MasqueradingSnapshot>("GetMasquerading");
  }
  base::Result<runshared::NATRulesSnapshot> GetNATRules(const base::Context&) override {
    return Diagnostics<runshared::NATRulesSnapshot>("GetNATRules");
  }
  base::Result<runshared::RoutesSnapshot> GetRoutes(const base::Context&) override {
    return Diagnostics<runshared::RoutesSnapshot>("GetRoutes");
  }
  base::Result<runshared::SecurityPoliciesSnapshot> GetSecurityPolicies(
      const base::Context&) override {
    return Diagnostics<runshared::SecurityPoliciesSnapshot>("GetSecurityPolicies");
  }
  base::Result<runshared::SecurityRoutesSnapshot> GetSecurityRoutes(const base::Context&) override {
    return Diagnostics<runshared::SecurityRoutesSnapshot>("GetSecurityRoutes");
  }
  base::Result<runshared::DNSTraceResult> TraceDNS(const base::Context&,
                                                   const runshared::DNSTraceRequest&) override {
    return Diagnostics<runshared::DNSTraceResult>("TraceDns");
  }

 private:
  base::Error Record(std::string call, base::Error result) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return result;
  }
  template <class T>
  base::Result<T> Diagnostics(const char* call) {
    if (base::Error err = Record(call, diagnostics_error)) return err;
    return T{};
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A manager over a FakeSystemRuntime, with its own bus, tables on a manual clock and a
// temporary configuration folder for "system-profile.json"; removed with the fixture.
class SingleUserFixture {
 public:
  SingleUserFixture() {
    runtime->connection.state = std::string(runshared::kConnectionStateDown);
    runtime->uplink.state = std::string(runshared::kUplinkStateRegistered);
    auto [q, unsub] = bus->Subscribe(base::Background(), 64);
    events = q;
    unsubscribe = unsub;
  }
  ~SingleUserFixture() {
    manager.reset();
    unsubscribe();
  }

  ProfilesManagerSingleUser& Manager() {
    if (!manager) {
      system::SystemCfg cfg;
      cfg.controller = "ctl.example";
      std::string config_dir = dir;
      SingleUserParts parts{
          .launch = runtime,
          .runtime = runtime,
          .context = nullptr,
          .last_active_recorder = nullptr,
          .metadata_store = profstore::SystemProfileMetadataStore([config_dir] {
            filestore::SystemPaths paths;
            paths.config_dir = config_dir;
            return base::Result<filestore::SystemPaths>(paths);
          }),
          .tables = &tables,
      };
      manager = std::make_unique<ProfilesManagerSingleUser>(cfg, std::move(parts));
    }
    return *manager;
  }

  std::string NameFile() const { return dir + "/system-profile.json"; }

  // The "profile.updated" names published since the last call.
  std::vector<std::string> ProfileUpdates() {
    std::vector<std::string> out;
    while (auto event = events->TryRecv()) {
      if (auto* p = dynamic_cast<const ProfilePayload*>(event->payload.get())) {
        out.push_back(p->profile.name);
      }
    }
    return out;
  }

  testsupport::TempDir temp{"cv-profiles-test"};
  const std::string dir = temp.path().string();
  std::shared_ptr<FakeSystemRuntime> runtime = std::make_shared<FakeSystemRuntime>();
  std::shared_ptr<events::Bus> bus = events::NewBus();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  ProfileEventTables tables{bus, clock};
  base::ChanPtr<events::Event> events;
  events::UnsubscribeFunc unsubscribe;
  std::unique_ptr<ProfilesManagerSingleUser> manager;
};

}  // namespace cv::profiles::testing
