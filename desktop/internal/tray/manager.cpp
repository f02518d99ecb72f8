#include "desktop/internal/tray/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/mutex.h"
#include "desktop/internal/agent/sse_lines.h"
#include "desktop/internal/tray/icons.h"
#include "pkg/profiles/profshared/profile.h"

namespace cv::tray {

namespace {
constexpr auto kUpdatePeriod = std::chrono::seconds(1);
constexpr auto kBlinkPeriod = std::chrono::milliseconds(500);
constexpr std::size_t kMenuActions = 64;

void SortByName(std::vector<profshared::ProfileBrief>& profiles) {
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
}

// Waits until one of the queues holds something or ctx ends; false when ctx ended.
class Wakeup {
 public:
  Wakeup(const base::Context& ctx, std::initializer_list<base::Chan<base::Time>*> timed,
         base::Chan<bool>* requests)
      : ctx_(ctx),
        signal_(std::make_shared<base::ReadySignal>()),
        timed_(timed),
        requests_(requests) {
    for (auto* c : timed_) c->Watch(signal_);
    if (requests_) requests_->Watch(signal_);
    done_ = ctx.OnDone([s = signal_] { s->Notify(); });
  }
  ~Wakeup() {
    for (auto* c : timed_) c->Unwatch(signal_);
    if (requests_) requests_->Unwatch(signal_);
  }
  bool Next() {
    while (!ctx_.Done()) {
      bool woke = false;
      for (auto* c : timed_) woke = c->TryRecv().has_value() || woke;
      if (requests_) woke = requests_->TryRecv().has_value() || woke;
      if (woke) return true;
      signal_->Wait();
    }
    return false;
  }

 private:
  base::Context ctx_;
  std::shared_ptr<base::ReadySignal> signal_;
  std::vector<base::Chan<base::Time>*> timed_;
  base::Chan<bool>* requests_;
  base::DoneRegistration done_;
};

}  // namespace

struct Manager::Private {
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<agent::ClientProvider> client_provider;
  Deps deps;
  uii18n::Localizer localizer;
  Callbacks callbacks;
};

Manager::Manager(Private p)
    : ctx_(std::move(p.ctx)),
      cancel_(std::move(p.cancel)),
      client_provider_(std::move(p.client_provider)),
      platform_(std::move(p.deps.tray)),
      clock_(p.deps.clock ? std::move(p.deps.clock) : base::SystemClock()),
      theme_(std::move(p.deps.theme)),
      localizer_(std::move(p.localizer)),
      callbacks_(std::move(p.callbacks)),
      menu_actions_(base::MakeChan<Action>(kMenuActions)),
      update_now_(base::MakeChan<bool>(1)),
      icons_(IconSet(true)) {}

Manager::~Manager() { Stop(); }

base::Result<std::shared_ptr<Manager>> Manager::Start(
    const base::Context& ctx, std::function<void()> show_window, std::function<void()> quit,
    std::shared_ptr<agent::ClientProvider> client_provider, const std::string& locale, Deps deps) {
  auto [own, cancel] = base::WithCancel(ctx);
  uii18n::Localizer localizer = uii18n::LoadCatalog(ResolveTrayLocale(locale));
  auto m = std::make_shared<Manager>(Private{own,
                                             cancel,
                                             std::move(client_provider),
                                             std::move(deps),
                                             std::move(localizer),
                                             {std::move(show_window), std::move(quit)}});
  auto ready = base::MakeChan<bool>(1);
  // The tray thread holds no reference: Stop joins it before the manager goes.
  Manager* self = m.get();
  m->threads_.emplace_back([self, ready] {
    self->platform_->Run(
        [self, ready] {
          self->InitTrayMenu();
          self->platform_->SetIconLeftClick([self] { self->HandleManageClick(); });
          ready->Close();
        },
        [self] { self->StopNodeEventsStream(); });
  });
  base::Result<bool> got = ready->Recv(ctx);
  if (!got.ok() && !got.error().Is(base::ErrChanClosed)) {
    m->Stop();
    return ctx.Err();
  }
  m->BindStaticMenuActions();
  m->threads_.emplace_back([self] { self->RunEventsLoop(); });
  // The tickers exist once Start returns, so no tick of the clock is missed.
  std::shared_ptr<base::Ticker> update = m->clock_->NewTicker(kUpdatePeriod);
  std::shared_ptr<base::Ticker> blink = m->clock_->NewTicker(kBlinkPeriod);
  m->threads_.emplace_back([self, update] { self->RunUpdateLoop(*update); });
  m->threads_.emplace_back([self, blink] { self->RunBlinkLoop(*blink); });
  m->threads_.emplace_back([self] { self->RunWatchDarkModeLoop(); });
  m->threads_.emplace_back([self] { self->RunClicksLoop(); });
  return m;
}

void Manager::Stop() {
  std::call_once(stopped_, [this] {
    cancel_();
    platform_->Quit();
    for (std::jthread& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    StopNodeEventsStream();
  });
}

std::array<std::string, kProfileSlots> Manager::ProfileIDsByMenuIndex() const {
  base::ReaderLock lock(profile_index_mu_);
  return profile_ids_by_menu_index_;
}

void Manager::BindStaticMenuActions() {
  for (const MenuItemPtr& item : deactivate_.Items()) {
    RegisterMenuActionWithStop(
        item, [this] { HandleDeactivateClick(); }, nullptr);
  }
  for (const MenuItemPtr& item : manage_.Items()) {
    RegisterMenuActionWithStop(
        item, [this] { HandleManageClick(); }, nullptr);
  }
  for (const MenuItemPtr& item : quit_.Items()) {
    RegisterMenuActionWithStop(
        item, [this] { HandleQuitClick(); }, nullptr);
  }
  for (int i = 0; i < kProfileSlots; ++i) {
    for (const MenuItemPtr& item : profiles_[i].Items()) {
      RegisterMenuActionWithStop(
          item, [this, i] { HandleProfileClick(i); }, nullptr);
    }
  }
}

void Manager::RegisterMenuActionWithStop(const MenuItemPtr& item, Action action,
                                         base::ChanPtr<bool> stop) {
  if (!item || !action) return;
  WatchClicks(ctx_, item->Clicked(), std::move(action), menu_actions_, std::move(stop));
}

void Manager::RequestUpdate() { update_now_->TrySend(true); }

void Manager::InvalidateIfTransport(const base::Error& err) {
  if (agent::IsTransportLikeError(err)) client_provider_->Invalidate();
}

void Manager::RunEventsLoop() {
  while (!ctx_.Done()) {
    base::Result<std::shared_ptr<agent::AgentClient>> client = client_provider_->Ensure();
    if (client.ok() && !PrimeEventsCache(**client)) {
      RequestUpdate();
      base::Result<std::unique_ptr<agent::StreamReader>> stream =
          (*client)->OpenEventsStream(ctx_, "/events");
      if (!stream.ok()) {
        InvalidateIfTransport(stream.error());
      } else {
        base::DoneRegistration closer = ctx_.OnDone([body = stream->get()] { body->Close(); });
        base::Error err = ConsumeEventsStream(**stream);
        closer.Reset();
        (*stream)->Close();
        if (err && !ctx_.Done()) client_provider_->Invalidate();
      }
    }
    RequestUpdate();
    if (!client_provider_->WaitForRetry(ctx_)) return;
  }
}

base::Error Manager::PrimeEventsCache(agent::AgentClient& client) {
  base::Result<runshared::RuntimeInfo> info = client.GetAgentInfo(ctx_);
  if (!info.ok()) {
    InvalidateIfTransport(info.error());
    return info.error();
  }
  base::Result<std::vector<profshared::ProfileBrief>> profiles = client.ListProfiles(ctx_);
  if (!profiles.ok()) {
    InvalidateIfTransport(profiles.error());
    return profiles.error();
  }
  SetCachedAgentInfo(*info);
  SetCachedProfiles(*profiles);
  return {};
}

base::Error Manager::ConsumeEventsStream(agent::StreamReader& body) {
  agent::LineReader lines(body);
  agent::EventAssembler events;
  while (true) {
    if (ctx_.Done()) return ctx_.Err();
    base::Result<std::optional<std::string>> line = lines.Next();
    if (!line.ok()) return line.error();
    if (!*line) return {};
    if (std::optional<agent::StreamEvent> event = events.Line(**line)) {
      HandleEventsMessage(event->name, event->data);
    }
  }
}

void Manager::HandleEventsMessage(const std::string& name, const std::string& data) {
  const bool profile_event = name == "profile.created" || name == "profile.updated" ||
                             name == "profile.used" || name == "profile.unused";
  if (profile_event || name == "profile.deleted") {
    base::Result<base::Json> doc = base::Parse(data);
    if (!doc.ok()) return;
    base::Result<profshared::ProfileBrief> brief = base::Decode<profshared::ProfileBrief>(*doc);
    if (!brief.ok()) return;
    ApplyProfileEvent(*brief, !profile_event);
  } else if (name == "agent.info.updated") {
    base::Result<base::Json> doc = base::Parse(data);
    if (!doc.ok()) return;
    base::Result<runshared::RuntimeInfo> info = base::Decode<runshared::RuntimeInfo>(*doc);
    if (!info.ok()) return;
    SetCachedAgentInfo(*info);
  } else {
    return;
  }
  RequestUpdate();
}

void Manager::ApplyProfileEvent(const profshared::ProfileBrief& brief, bool deleted) {
  base::MutexLock lock(cache_mu_);
  std::vector<profshared::ProfileBrief> list = cached_profiles_;
  if (deleted) {
    std::erase_if(list, [&](const auto& p) { return p.id == brief.id; });
  } else {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == brief.id; });
    if (it != list.end()) {
      *it = brief;
    } else {
      list.push_back(brief);
    }
  }
  SortByName(list);
  cached_profiles_ = std::move(list);
  profiles_cache_ready_ = true;
}

void Manager::SetCachedProfiles(const std::vector<profshared::ProfileBrief>& profiles) {
  std::vector<profshared::ProfileBrief> sorted = profiles;
  SortByName(sorted);
  base::MutexLock lock(cache_mu_);
  cached_profiles_ = std::move(sorted);
  profiles_cache_ready_ = true;
}

void Manager::SetCachedAgentInfo(const runshared::RuntimeInfo& info) {
  base::MutexLock lock(cache_mu_);
  cached_agent_info_ = info;
  agent_info_ready_ = true;
}

void Manager::ClearProfilesCache() {
  base::MutexLock lock(cache_mu_);
  cached_profiles_.clear();
  profiles_cache_ready_ = false;
}

void Manager::ClearAgentInfoCache() {
  base::MutexLock lock(cache_mu_);
  cached_agent_info_ = {};
  agent_info_ready_ = false;
}

void Manager::RunUpdateLoop(base::Ticker& ticker) {
  Wakeup wake(ctx_, {ticker.C().get()}, update_now_.get());
  while (wake.Next()) UpdateMenuState();
  ticker.Stop();
}

void Manager::RunBlinkLoop(base::Ticker& ticker) {
  Wakeup wake(ctx_, {ticker.C().get()}, nullptr);
  while (wake.Next()) UpdateBlinkState();
  ticker.Stop();
}

void Manager::UpdateBlinkState() {
  base::MutexLock lock(icon_mu_);
  if (!IsBlinkingStatus(agent_info_.status)) return;
  blink_on_ = !blink_on_;
  UpdateTrayIconLocked();
}

void Manager::UpdateTrayIconLocked() {
  if (!IsBlinkingStatus(agent_info_.status)) blink_on_ = false;
  const IconSlot slot = TrayIconForRuntimeStatusBlink(agent_info_.status, blink_on_);
  platform_->SetIcon(icons_[static_cast<int>(slot)]);
}

void Manager::SetTryIconForMode(bool dark) {
  base::MutexLock lock(icon_mu_);
  icons_ = IconSet(dark);
  UpdateTrayIconLocked();
}

void Manager::RunWatchDarkModeLoop() {
  if (!theme_) {
    std::printf("Failed to watch dark mode changes: %s\n", "no theme watcher");
    return;
  }
  base::Result<ThemeWatch> watch = theme_(ctx_);
  if (!watch.ok()) {
    std::printf("Failed to watch dark mode changes: %s\n", watch.error().Message().c_str());
    std::fflush(stdout);
    return;
  }
  auto signal = std::make_shared<base::ReadySignal>();
  watch->values->Watch(signal);
  if (watch->errors) watch->errors->Watch(signal);
  base::DoneRegistration done = ctx_.OnDone([signal] { signal->Notify(); });
  bool errors_open = watch->errors != nullptr;
  while (true) {
    if (ctx_.Done()) {
      std::printf("Context canceled, stopping dark mode watch\n");
      break;
    }
    if (std::optional<bool> dark = watch->values->TryRecv()) {
      std::printf("Dark mode: %s\n", *dark ? "true" : "false");
      std::fflush(stdout);
      SetTryIconForMode(*dark);
      continue;
    }
    if (watch->values->Closed()) {
      std::printf("Dark mode watch channel closed\n");
      break;
    }
    if (errors_open) {
      if (std::optional<base::Error> err = watch->errors->TryRecv()) {
        std::printf("dark mode watch error: %s\n", err->Message().c_str());
        std::fflush(stdout);
        continue;
      }
      // A closed error queue is not watched any longer; the values still are.
      if (watch->errors->Closed()) {
        errors_open = false;
        watch->errors->Unwatch(signal);
      }
    }
    signal->Wait();
  }
  std::fflush(stdout);
  watch->values->Unwatch(signal);
  if (watch->errors) watch->errors->Unwatch(signal);
}

void Manager::RunClicksLoop() {
  while (true) {
    base::Result<Action> action = menu_actions_->Recv(ctx_);
    if (!action.ok()) return;
    if (*action) (*action)();
  }
}

}  // namespace cv::tray
