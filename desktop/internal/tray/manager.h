// Manager: the tray icon and its menu. The tray library's loop runs on a thread of its own; the
// events thread keeps a picture of the agent (the caller's profiles and the runtime information)
// current from the agent's event stream; the update thread redraws the menu once a second and on
// request (the only thread that runs menu passes); the blink thread flips the icon every 500 ms
// in transitional and failed states; the theme thread follows the system theme; the clicks
// thread runs click actions one at a time in click order. Click watchers and the node event
// stream are executor tasks. Start once per process; Stop ends everything and joins.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/internal/agent/client_provider.h"
#include "desktop/internal/tray/click_watcher.h"
#include "desktop/internal/tray/platform.h"
#include "desktop/internal/tray/texts.h"
#include "desktop/internal/uii18n/localizer.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/runtime/runshared/records/node.h"
#include "pkg/runtime/runshared/records/runtime_info.h"

namespace cv::tray {

inline constexpr int kProfileSlots = 10;

struct Callbacks {
  std::function<void()> show_window;
  std::function<void()> quit;
};

// The system theme: a queue of values (true while dark) and a queue of errors.
struct ThemeWatch {
  base::ChanPtr<bool> values;
  base::ChanPtr<base::Error> errors;
};
using ThemeWatcher = std::function<base::Result<ThemeWatch>(const base::Context&)>;

// What the tray runs on.
struct Deps {
  std::shared_ptr<Platform> tray;
  std::shared_ptr<base::TimeSource> clock;
  ThemeWatcher theme;
};

struct profileItemInfo {
  bool visible = false;
  bool checked = false;
  std::string title;
  std::string tooltip;
  friend bool operator==(const profileItemInfo&, const profileItemInfo&) = default;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Returns once the menu exists and the threads run; ctx's error when it ends first.
  static base::Result<std::shared_ptr<Manager>> Start(
      const base::Context& ctx, std::function<void()> show_window, std::function<void()> quit,
      std::shared_ptr<agent::ClientProvider> client_provider, const std::string& locale, Deps deps);
  ~Manager();

  void Stop();
  void NotifyWindowShown() { window_visible_ = true; }
  void NotifyWindowHidden() { window_visible_ = false; }
  bool WindowVisible() const { return window_visible_; }

  // The slot ids of the last menu pass.
  std::array<std::string, kProfileSlots> ProfileIDsByMenuIndex() const;

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Private;
  explicit Manager(Private);

 private:
  // Start.
  void InitTrayMenu();
  void BindStaticMenuActions();
  void RegisterMenuActionWithStop(const MenuItemPtr& item, Action action, base::ChanPtr<bool> stop);
  void RequestUpdate();

  // Threads.
  void RunEventsLoop();
  void RunUpdateLoop(base::Ticker& ticker);
  void RunBlinkLoop(base::Ticker& ticker);
  void RunWatchDarkModeLoop();
  void RunClicksLoop();

  // Events and caches.
  base::Error PrimeEventsCache(agent::AgentClient& client);
  base::Error ConsumeEventsStream(agent::StreamReader& body);
  void HandleEventsMessage(const std::string& name, const std::string& data);
  void ApplyProfileEvent(const profshared::ProfileBrief& brief, bool deleted);
  void SetCachedProfiles(const std::vector<profshared::ProfileBrief>& profiles);
  void SetCachedAgentInfo(const runshared::RuntimeInfo& info);
  void ClearProfilesCache();
  void ClearAgentInfoCache();
  void InvalidateIfTransport(const base::Error& err);

  // Icon.
  void UpdateBlinkState();
  void UpdateTrayIconLocked() REQUIRES(icon_mu_);
  void SetTryIconForMode(bool dark);

  // Menu pass and actions.
  void UpdateMenuState();
  runshared::RuntimeInfo ErrorInfo(const base::Error& err, const std::string& fallback_key);
  void HandleDeactivateClick();
  void HandleProfileClick(int index);
  void HandleManageClick();
  void HandleQuitClick();
  void ToggleConnection(const profshared::Profile& profile);
  void DoConnect(const std::string& id);
  void DoDeactivate(const std::string& id);
  void DoShutdownLifecycleOnQuit();
  void AfterLifecycleChange();

  // Nodes submenu.
  void UpdateNodesMenu(const std::shared_ptr<agent::AgentClient>& client, bool connected,
                       const std::optional<profshared::ProfileBrief>& active);
  void ResetNodesMenuState();
  base::Error EnsureNodeEventsStream(const std::shared_ptr<agent::AgentClient>& client,
                                     const std::string& profile_id);
  void StopNodeEventsStream();
  bool ApplyInitialNodeSnapshot(const std::string& profile_id, const events::Event& event);
  void ApplyNodeEvent(const std::string& profile_id, const events::Event& event);
  void UpsertCachedNodes(const std::string& profile_id, const runshared::Nodes& nodes);
  void RemoveCachedNodes(const std::string& profile_id, const runshared::Nodes& nodes);
  void ClearNodesCache();
  std::optional<runshared::Nodes> CachedNodesSnapshot(const std::string& profile_id);
  runshared::Nodes SetCachedNodesIfAbsent(const std::string& profile_id,
                                          const runshared::Nodes& nodes);
  void RenderNodesMenu(const runshared::Nodes& nodes);
  void HideNodesMenu();
  void ClearRenderedNodeItems();
  void HandleNodeClick(const std::string& serial);

  // Set by Start, then only read.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<agent::ClientProvider> client_provider_;
  std::shared_ptr<Platform> platform_;
  std::shared_ptr<base::TimeSource> clock_;
  ThemeWatcher theme_;
  uii18n::Localizer localizer_;
  Callbacks callbacks_;
  MenuGroup status_, recommendation_, active_duration_, throughput_, deactivate_, corvas_, nodes_,
      manage_, quit_;
  std::array<MenuGroup, kProfileSlots> profiles_;
  MenuItemPtr nodes_heading_;  // the nodes submenu's first item; null without one

  base::ChanPtr<Action> menu_actions_;
  base::ChanPtr<bool> update_now_;

  base::Mutex icon_mu_;  // iconMu
  runshared::RuntimeInfo agent_info_ GUARDED_BY(icon_mu_);
  bool blink_on_ GUARDED_BY(icon_mu_) = false;
  std::array<Icon, 4> icons_ GUARDED_BY(icon_mu_);

  mutable base::SharedMutex cache_mu_;  // cacheMu
  std::vector<profshared::ProfileBrief> cached_profiles_ GUARDED_BY(cache_mu_);
  bool profiles_cache_ready_ GUARDED_BY(cache_mu_) = false;
  runshared::RuntimeInfo cached_agent_info_ GUARDED_BY(cache_mu_);
  bool agent_info_ready_ GUARDED_BY(cache_mu_) = false;
  std::string active_nodes_profile_id_ GUARDED_BY(cache_mu_);
  runshared::Nodes cached_nodes_ GUARDED_BY(cache_mu_);
  std::string cached_nodes_profile_id_ GUARDED_BY(cache_mu_);
  bool nodes_cache_ready_ GUARDED_BY(cache_mu_) = false;

  // Only the update thread.
  std::array<profileItemInfo, kProfileSlots> last_profile_infos_;
  std::string last_status_title_, last_recommendation_title_, last_throughput_;

  mutable base::SharedMutex profile_index_mu_;  // profileIndexMu
  std::array<std::string, kProfileSlots> profile_ids_by_menu_index_ GUARDED_BY(profile_index_mu_);

  base::Mutex node_menu_mu_;  // nodeMenuMu
  std::map<std::string, MenuItemPtr> node_items_by_serial_ GUARDED_BY(node_menu_mu_);
  std::map<std::string, base::ChanPtr<bool>> node_action_stops_ GUARDED_BY(node_menu_mu_);

  base::Mutex node_events_mu_;  // nodeEventsMu
  std::uint64_t node_events_generation_ GUARDED_BY(node_events_mu_) = 0;
  std::string node_events_profile_id_ GUARDED_BY(node_events_mu_);
  std::function<void()> node_events_stop_ GUARDED_BY(node_events_mu_);

  std::atomic<bool> window_visible_ = false;

  std::vector<std::jthread> threads_;
  std::once_flag stopped_;
};

}  // namespace cv::tray
