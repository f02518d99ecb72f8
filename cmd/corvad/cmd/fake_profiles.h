// Test fakes of the profiles manager's two faces that record their calls in one shared log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/profiles/profiles_api.h"
#include "pkg/utils/launch.h"

namespace cv::corvad::testing {

class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeLaunch final : public utils::LaunchAPI {
 public:
  FakeLaunch(std::shared_ptr<CallLog> calls, base::Error start_error)
      : calls_(std::move(calls)), start_error_(std::move(start_error)) {}
  base::Error Start() override {
    calls_->Add("Start");
    return start_error_;
  }
  void Stop() override { calls_->Add("Stop"); }
  void WaitStopped() override { calls_->Add("WaitStopped"); }

 private:
  std::shared_ptr<CallLog> calls_;
  base::Error start_error_;
};

// Answers ActivateProfile (after on_activate, when set, and then as its context says); every
// other operation fails with "not used by the daemon".
class FakeProfiles final : public profiles::ProfilesAPI {
 public:
  explicit FakeProfiles(std::shared_ptr<CallLog> calls) : calls_(std::move(calls)) {}

  std::function<void()> on_activate;

  base::Result<profshared::Profile> ActivateProfile(const base::Context& ctx,
                                                    const std::string& profile_id) override {
    calls_->Add("ActivateProfile " + profile_id);
    if (on_activate) on_activate();
    if (ctx.Err()) return ctx.Err();
    profshared::Profile profile;
    profile.id = profile_id;
    return profile;
  }

  base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context&) override {
    return Unused();
  }
  base::Result<runshared::AgentStats> GetAgentStats(const base::Context&) override {
    return Unused();
  }
  base::Error AttachProfileNetwork(const base::Context&, const std::string&, const std::string&,
                                   const std::string&, const std::string&,
                                   const runshared::AttachedNetworkSource&) override {
    return Unused();
  }
  base::Error ClearUsedProfile(const base::Context&) override { return Unused(); }
  base::Result<profshared::Profile> DeactivateProfile(
      const base::Context&, const std::string&,
      const profiles::DeactivateProfileOptions&) override {
    return Unused();
  }
  base::Error DeleteProfile(const base::Context&, const std::string&,
                            const profiles::DeleteProfileOptions&) override {
    return Unused();
  }
  base::Error DetachProfileNetwork(const base::Context&, const std::string&,
                                   const std::string&) override {
    return Unused();
  }
  base::Result<profshared::Profile> GetActiveProfile(const base::Context&) override {
    return Unused();
  }
  base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context&,
                                                    const std::string&) override {
    return Unused();
  }
  base::Result<std::vector<runshared::AttachedNetwork>> GetProfileAttachedNetworks(
      const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<profshared::Profile> GetProfile(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<profshared::Profile> GetProfileByName(const base::Context&,
                                                     const std::string&) override {
    return Unused();
  }
  base::Result<runshared::ConnectivitySnapshot> GetProfileConnectivityTargets(
      const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<runshared::DiscoveredNetworkFacts> GetProfileDiscoveredNetworks(
      const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<runshared::Node> GetProfileNode(const base::Context&, const std::string&,
                                               const std::string&) override {
    return Unused();
  }
  base::Result<runtime::NodesPage> GetProfileNodes(const base::Context&, const std::string&,
                                                   const std::string&, bool, std::int64_t,
                                                   std::int64_t) override {
    return Unused();
  }
  base::Result<runshared::Node> GetProfileThisNode(const base::Context&,
                                                   const std::string&) override {
    return Unused();
  }
  base::Result<profshared::Profile> GetStandbyProfile(const base::Context&,
                                                      const std::string&) override {
    return Unused();
  }
  base::Result<profshared::Profile> GetUsedProfile(const base::Context&) override {
    return Unused();
  }
  base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(const base::Context&) override {
    return Unused();
  }
  base::Error Reset(const base::Context&) override { return Unused(); }
  base::Result<runshared::ConnectivitySnapshot> SetProfileConnectivityTargets(
      const base::Context&, const std::string&,
      const runshared::ConnectivityTargetUpdate&) override {
    return Unused();
  }
  base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(const base::Context&,
                                                                      const std::string&) override {
    return Unused();
  }
  base::Result<profshared::Profile> UnregisterProfile(const base::Context&,
                                                      const std::string&) override {
    return Unused();
  }
  base::Result<profshared::Profile> UpdateProfile(const base::Context&, const std::string&,
                                                  const profshared::UpdateProfile&) override {
    return Unused();
  }
  base::Result<runshared::Node> UpdateProfileNodeFavoriteStatus(const base::Context&,
                                                                const std::string&,
                                                                const std::string&, bool) override {
    return Unused();
  }

 private:
  static base::Error Unused() { return base::Error::New("not used by the daemon"); }

  std::shared_ptr<CallLog> calls_;
};

}  // namespace cv::corvad::testing
