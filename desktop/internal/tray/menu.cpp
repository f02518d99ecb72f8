// The menu: its rows, the menu pass and the actions behind the rows.
#include <chrono>
#include <utility>

#include "base/mutex.h"
#include "desktop/internal/tray/manager.h"

namespace cv::tray {

void Manager::InitTrayMenu() {
  const uii18n::Localizer& l = localizer_;
  {
    base::MutexLock lock(icon_mu_);
    agent_info_ = {std::string(runshared::kRuntimeStatusUnknown), "", ""};
    UpdateTrayIconLocked();
  }
  platform_->SetTooltip(l.T("tray.app_name"));
  const runshared::RuntimeInfo unknown{std::string(runshared::kRuntimeStatusUnknown), "", ""};

  // Only the profile slots carry a mark (the active profile).
  auto add = [&](MenuGroup& group, const std::string& title, const std::string& tooltip_key,
                 bool checkbox = false) {
    MenuItemPtr item = platform_->AddMenuItem(
        title, tooltip_key.empty() ? std::string() : l.T(tooltip_key), checkbox);
    group.Add(item);
    return item;
  };
  add(status_, TrayStatusLabel(l, unknown), "tray.menu.status.tooltip");
  status_.Disable();
  add(recommendation_, TrayStatusRecommendationLabel(l, "Unknown").first,
      "tray.menu.recommendation.tooltip");
  recommendation_.Disable();
  add(active_duration_, l.TF("tray.label.active", {"-"}), "tray.menu.active_duration.tooltip");
  active_duration_.Disable();
  active_duration_.Hide();
  add(throughput_, l.TF("tray.label.throughput", {"-"}), "tray.menu.throughput.tooltip");
  throughput_.Disable();
  add(deactivate_, l.T("tray.menu.deactivate.title"), "tray.menu.deactivate.tooltip");
  deactivate_.Hide();
  platform_->AddSeparator();
  add(corvas_, l.T("tray.menu.corvas.title"), "tray.menu.corvas.tooltip");
  corvas_.Disable();
  for (int i = 0; i < kProfileSlots; ++i) {
    add(profiles_[i], l.TF("tray.menu.profile.placeholder", {std::to_string(i + 1)}), "", true);
    profiles_[i].Hide();
  }
  platform_->AddSeparator();
  MenuItemPtr nodes = add(nodes_, l.T("tray.menu.nodes.title"), "tray.menu.nodes.tooltip");
  nodes_.Hide();
  platform_->PrepareSubMenu(nodes);
  // The heading shows only above node items.
  nodes_heading_ = platform_->AddSubMenuItem(nodes, l.T("tray.menu.nodes.section_title"),
                                             l.T("tray.menu.nodes.section_tooltip"), false);
  if (nodes_heading_) {
    nodes_heading_->Disable();
    nodes_heading_->Hide();
  }
  platform_->AddSeparator();
  add(manage_, l.T("tray.menu.manage.title"), "tray.menu.manage.tooltip");
  platform_->AddSeparator();
  add(quit_, l.T("tray.menu.quit.title"), "tray.menu.quit.tooltip");
}

runshared::RuntimeInfo Manager::ErrorInfo(const base::Error& err, const std::string& fallback_key) {
  InvalidateIfTransport(err);
  return {std::string(runshared::kRuntimeStatusError), "",
          TrayStatusErrorMessage(localizer_, err, localizer_.T(fallback_key))};
}

void Manager::UpdateMenuState() {
  const uii18n::Localizer& l = localizer_;
  runshared::RuntimeInfo info;
  std::vector<profshared::ProfileBrief> profiles;
  std::optional<profshared::ProfileBrief> active;
  bool connected = false;
  runshared::AgentStats stats;
  std::shared_ptr<agent::AgentClient> client;

  base::Result<std::shared_ptr<agent::AgentClient>> ensured = client_provider_->Ensure();
  if (!ensured.ok()) {
    info = ErrorInfo(ensured.error(), "tray.error.failed_connect_service");
  } else {
    client = *ensured;
    bool info_ready = false, profiles_ready = false;
    {
      base::ReaderLock lock(cache_mu_);
      if (agent_info_ready_) {
        info = cached_agent_info_;
        info_ready = true;
      }
      if (profiles_cache_ready_) {
        profiles = cached_profiles_;
        profiles_ready = true;
      }
    }
    if (!info_ready) {
      base::Result<runshared::RuntimeInfo> got = client->GetAgentInfo(ctx_);
      if (got.ok()) {
        info = *got;
        SetCachedAgentInfo(info);
      } else {
        info = ErrorInfo(got.error(), "tray.error.failed_fetch_status");
      }
    }
    if (!profiles_ready) {
      base::Result<std::vector<profshared::ProfileBrief>> got = client->ListProfiles(ctx_);
      if (got.ok()) {
        profiles = *got;
        SetCachedProfiles(profiles);
      } else if (info.status != runshared::kRuntimeStatusError) {
        info = ErrorInfo(got.error(), "tray.error.failed_fetch_profiles");
      } else {
        InvalidateIfTransport(got.error());
      }
    }
    for (const auto& p : profiles) {
      if (p.is_active && p.is_up) {
        active = p;
        connected = true;
        break;
      }
    }
    if (!active) {
      for (const auto& p : profiles) {
        if (p.is_active) {
          active = p;
          break;
        }
      }
    }
    if (!active) {
      for (const auto& p : profiles) {
        if (p.is_up) {
          active = p;
          connected = true;
          break;
        }
      }
    }
    if (connected) {
      base::Result<runshared::AgentStats> got = client->GetAgentStats(ctx_);
      if (got.ok()) {
        stats = *got;
      } else if (info.status != runshared::kRuntimeStatusError) {
        info = ErrorInfo(got.error(), "tray.error.failed_fetch_statistics");
      } else {
        InvalidateIfTransport(got.error());
      }
    }
  }
  if (info.status == runshared::kRuntimeStatusError) {
    active.reset();
    stats = {};
    connected = false;
  }

  runshared::RuntimeInfo previous;
  {
    base::MutexLock lock(icon_mu_);
    previous = agent_info_;
    if (info.status != agent_info_.status) {
      agent_info_ = info;
      UpdateTrayIconLocked();
    }
    agent_info_ = info;
  }
  const std::string tooltip = TrayTooltipForRuntimeInfo(l, info);
  if (tooltip != TrayTooltipForRuntimeInfo(l, previous)) platform_->SetTooltip(tooltip);

  const std::string status_title = TrayStatusLabel(l, info);
  if (status_title != last_status_title_) {
    last_status_title_ = status_title;
    status_.SetTitle(status_title);
  }
  auto [next, has_next] = TrayStatusRecommendationLabel(l, info.status);
  if (next != last_recommendation_title_) {
    last_recommendation_title_ = next;
    if (has_next) recommendation_.SetTitle(next);
  }
  if (has_next) {
    recommendation_.Show();
  } else {
    recommendation_.Hide();
  }

  if (connected) {
    std::optional<std::string> since = FormatActiveDuration(clock_->Now(), *active);
    active_duration_.SetTitle(l.TF("tray.label.active", {since.value_or("-")}));
    active_duration_.Show();
  } else {
    active_duration_.Hide();
  }

  std::string throughput = last_throughput_;
  if (connected) {
    throughput = FormatThroughput(stats.throughput.total_bps);
    throughput_.Show();
  } else {
    throughput_.Hide();
  }
  if (throughput != last_throughput_) {
    last_throughput_ = throughput;
    throughput_.SetTitle(l.TF("tray.label.throughput", {throughput}));
  }

  if (connected) {
    deactivate_.Show();
  } else {
    deactivate_.Hide();
  }

  std::array<std::string, kProfileSlots> ids;
  for (int i = 0; i < kProfileSlots; ++i) {
    profileItemInfo want;
    if (static_cast<std::size_t>(i) < profiles.size()) {
      const profshared::ProfileBrief& p = profiles[i];
      want.visible = true;
      want.title = p.name;
      want.checked = p.is_active && p.status != runshared::kRuntimeStatusDown &&
                     p.status != runshared::kRuntimeStatusUnknown &&
                     p.status != runshared::kRuntimeStatusUnregistered;
      if (!p.is_registered) {
        want.tooltip = l.T("tray.menu.profile.tooltip_not_registered");
      } else if (want.checked) {
        want.tooltip = l.T("tray.menu.profile.tooltip_deactivate");
      } else {
        want.tooltip = l.T("tray.menu.profile.tooltip_activate");
      }
      ids[i] = p.id;
    }
    profileItemInfo& last = last_profile_infos_[i];
    if (want.visible != last.visible) {
      if (want.visible) {
        profiles_[i].Show();
      } else {
        profiles_[i].Hide();
      }
    }
    if (want.checked != last.checked) {
      if (want.checked) {
        profiles_[i].Check();
      } else {
        profiles_[i].Uncheck();
      }
    }
    if (want.title != last.title) profiles_[i].SetTitle(want.title);
    if (want.tooltip != last.tooltip) profiles_[i].SetTooltip(want.tooltip);
    last = want;
  }
  {
    base::MutexLock lock(profile_index_mu_);
    profile_ids_by_menu_index_ = ids;
  }
  UpdateNodesMenu(client, connected, active);
}

void Manager::AfterLifecycleChange() {
  ClearProfilesCache();
  ClearAgentInfoCache();
  ResetNodesMenuState();
  RequestUpdate();
}

void Manager::HandleDeactivateClick() {
  base::Result<std::shared_ptr<agent::AgentClient>> client = client_provider_->Ensure();
  if (!client.ok()) return;
  base::Result<profshared::Profile> used = (*client)->GetUsedProfile(ctx_);
  if (!used.ok()) return InvalidateIfTransport(used.error());
  if (base::Error err = (*client)->DeactivateProfile(ctx_, used->id)) {
    return InvalidateIfTransport(err);
  }
  AfterLifecycleChange();
}

void Manager::HandleProfileClick(int index) {
  if (index < 0 || index >= kProfileSlots) return;
  std::string id;
  {
    base::ReaderLock lock(profile_index_mu_);
    id = profile_ids_by_menu_index_[index];
  }
  if (id.empty()) return;
  base::Result<std::shared_ptr<agent::AgentClient>> client = client_provider_->Ensure();
  if (!client.ok()) return;
  base::Result<profshared::Profile> profile = (*client)->GetProfile(ctx_, id);
  if (!profile.ok()) return InvalidateIfTransport(profile.error());
  if (!profile->registration.is_registered) return HandleManageClick();
  ToggleConnection(*profile);
}

void Manager::ToggleConnection(const profshared::Profile& profile) {
  if (profile.connection.is_up) {
    DoDeactivate(profile.id);
  } else {
    DoConnect(profile.id);
  }
}

void Manager::DoConnect(const std::string& id) {
  base::Result<std::shared_ptr<agent::AgentClient>> client = client_provider_->Ensure();
  if (!client.ok()) return;
  if (base::Error err = (*client)->ActivateProfile(ctx_, id)) return InvalidateIfTransport(err);
  AfterLifecycleChange();
}

void Manager::DoDeactivate(const std::string& id) {
  base::Result<std::shared_ptr<agent::AgentClient>> client = client_provider_->Ensure();
  if (!client.ok()) return;
  if (base::Error err = (*client)->DeactivateProfile(ctx_, id)) return InvalidateIfTransport(err);
  AfterLifecycleChange();
}

void Manager::HandleManageClick() {
  window_visible_ = true;
  if (callbacks_.show_window) callbacks_.show_window();
}

void Manager::HandleQuitClick() {
  DoShutdownLifecycleOnQuit();
  if (callbacks_.quit) callbacks_.quit();
}

void Manager::DoShutdownLifecycleOnQuit() {
  base::Result<std::shared_ptr<agent::AgentClient>> client = client_provider_->Ensure();
  if (!client.ok()) return;
  // A fresh context: a stopping tray must not cut the agent's shutdown short.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
  InvalidateIfTransport((*client)->RunUserShutdownLifecycle(ctx));
  cancel();
}

}  // namespace cv::tray
