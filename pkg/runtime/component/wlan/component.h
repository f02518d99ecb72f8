// The WLAN component "WLAN": applies the controller's wireless network settings through the
// host's scripts "cv-wlan-apply.sh" (exactly CV_WLAN_SSID, CV_WLAN_WPA_PSK and
// CV_WLAN_COUNTRY_CODE in its environment) and "cv-wlan-reset.sh" (the agent's environment),
// each looked up with spawn::LookPath before use and ended after 120 s. Activation mode
// "policy" follows the connectivity policy: the settings apply while a local network of type
// "served-wlan" is wanted. The pass phrase is decrypted only to be applied, kept in memory, and
// sealed again for each owner key for the report; script output is logged with it as "***".
//
// Threads: everything, scripts included, runs on the component's loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/wlan/state.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"

namespace cv::component::wlan {

inline constexpr std::string_view kApplyScript = "cv-wlan-apply.sh";
inline constexpr std::string_view kResetScript = "cv-wlan-reset.sh";
inline constexpr base::Duration kScriptLimit = std::chrono::seconds(120);

class Component final : public ComponentBase<State>,
                        public std::enable_shared_from_this<Component> {
 public:
  // cv::component::Component.
  void GetReport(msg::Report& report) override;
  base::Error Start() override;
  void Stop() override;
  void Update(const msg::Request& request) override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, std::string search_path);

  void ConnectivityDrained(bool closed);
  void HandleConnectivityChanged();
  bool UpdateOwner(wlan::State& state, const msg::OwnerRequest& owner) const;

  // apply.cpp: whether the state changed.
  bool Reconcile(wlan::State& state, bool force,
                 const connectivity::ResolvedPolicySnapshot& snapshot);
  bool ShouldApply(const wlan::State& state,
                   const connectivity::ResolvedPolicySnapshot& snapshot) const;
  bool ClearAppliedConfig(wlan::State& state, bool force);
  std::string DecryptWlanPassword(const std::string& enc_wpa_psk) const;
  msg::NullableList<msg::OwnerEncWPAPSK> EncryptOwnerWPAPSK(
      const std::string& psk, const std::string& email, const std::vector<std::string>& keys) const;
  void EnableWlan(const wlan::State& state, const std::string& psk);
  void DisableWlan();

  const std::string search_path_;
  std::string applied_psk_;  // the pass phrase applied last; memory only
  Subscription<runshared::ConnectivityChangedEvent, runshared::ConnectivitySubscriberID>
      subscription_;
  bool subscribed_ = false;
};

// search_path: where the scripts are looked up (the process's PATH for the daemon).
std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        std::string search_path);

// Registers "WLAN" after "Connectivity", over the process's PATH.
base::Error Register(FactoryList& factories);

}  // namespace cv::component::wlan
