#include "pkg/runtime/component/wlan/component.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/utils/spawn/look_path.h"

namespace cv::component::wlan {

Component::Component(std::shared_ptr<runshared::Context> context, std::string search_path)
    : ComponentBase(std::move(context), "WLAN", wlan::State{}),
      search_path_(std::move(search_path)) {}

base::Error Component::Start() {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) return base::Error::New("connectivity service is unavailable");
  auto [id, events] = connectivity->Subscribe(true);
  if (!events->Recv()) {
    connectivity->Unsubscribe(id);
    return base::Error::New("connectivity snapshot subscription closed before initial event");
  }
  subscription_.id = id;
  subscription_.events = std::move(events);
  subscribed_ = true;

  wlan::State state = LoadState();
  if (Reconcile(state, /*force=*/true, connectivity->GetResolvedPolicySnapshot())) {
    SetState(std::move(state));
  }
  WatchSubscription(weak_from_this(), subscription_, &Component::ConnectivityDrained);
  return {};
}

void Component::Stop() {
  if (subscribed_) {
    if (auto connectivity = context().connectivity.Get())
      connectivity->Unsubscribe(subscription_.id);
    UnwatchSubscription(subscription_);
    subscribed_ = false;
  }
  DisableWlan();
}

void Component::ConnectivityDrained(bool closed) {
  HandleConnectivityChanged();
  if (closed) UnwatchSubscription(subscription_);
}

void Component::HandleConnectivityChanged() {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) return;
  wlan::State state = State();
  if (Reconcile(state, /*force=*/false, connectivity->GetResolvedPolicySnapshot())) {
    SetState(std::move(state));
  }
}

bool Component::UpdateOwner(wlan::State& state, const msg::OwnerRequest& owner) const {
  // An absent key list never equals the stored keys.
  if (owner.email == state.owner_email && owner.public_keys &&
      *owner.public_keys == state.OwnerKeys()) {
    return false;
  }
  state.owner_email = owner.email;
  state.owner_public_keys = owner.public_keys.value_or(std::vector<std::string>{});
  state.owner_enc_wpa_psk = std::nullopt;
  return true;
}

void Component::Update(const msg::Request& request) {
  wlan::State state = State();
  bool changed = false;
  if (request.wlan) {
    const msg::WlanRequest& wlan = *request.wlan;
    if (wlan.ssid != state.ssid || wlan.country_code != state.country_code ||
        wlan.enc_wpa_psk != state.enc_wpa_psk || wlan.activation_mode != state.activation_mode) {
      state.ssid = wlan.ssid;
      state.country_code = wlan.country_code;
      state.enc_wpa_psk = wlan.enc_wpa_psk;
      state.activation_mode = wlan.activation_mode;
      changed = true;
    }
  }
  if (request.owner && UpdateOwner(state, *request.owner)) changed = true;
  if (!changed) return;
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  Reconcile(state, /*force=*/true,
            connectivity ? connectivity->GetResolvedPolicySnapshot()
                         : connectivity::ResolvedPolicySnapshot{});
  SetState(std::move(state));
}

void Component::GetReport(msg::Report& report) {
  const wlan::State& state = State();
  msg::WlanReport wlan;
  wlan.ssid = state.ssid;
  wlan.country_code = state.country_code;
  wlan.enc_wpa_psk = state.enc_wpa_psk;
  wlan.activation_mode = state.activation_mode;
  wlan.owner_enc_wpa_psk = state.owner_enc_wpa_psk;
  report.wlan = std::move(wlan);
  report.owner = msg::OwnerRequest{.email = state.owner_email, .public_keys = state.OwnerKeys()};
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        std::string search_path) {
  return MakeComponent<Component>(std::move(context), std::move(search_path));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter(
      "WLAN", {"Connectivity"},
      [](const std::shared_ptr<runshared::Context>& context)
          -> base::Result<std::shared_ptr<ComponentAsync>> {
        return std::shared_ptr<ComponentAsync>(NewComponent(context, spawn::ProcessSearchPath()));
      });
}

}  // namespace cv::component::wlan
