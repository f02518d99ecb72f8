#include "desktop/internal/tray/recording_platform.h"

#include <fmt/format.h>

#include <utility>

#include "base/mutex.h"

namespace cv::tray {

class RecordingPlatform::RecordedItem final : public MenuItem {
 public:
  RecordedItem(RecordingPlatform& p, int id, ClickQueue clicks)
      : p_(p), id_(id), clicks_(std::move(clicks)) {}
  int id() const { return id_; }
  void Check() override {
    p_.Change(id_, "Check", [](ItemState& s) { s.checked = true; });
  }
  ClickQueue Clicked() override { return clicks_; }
  void Disable() override {
    p_.Change(id_, "Disable", [](ItemState& s) { s.disabled = true; });
  }
  void Enable() override {
    p_.Change(id_, "Enable", [](ItemState& s) { s.disabled = false; });
  }
  void Hide() override {
    p_.Change(id_, "Hide", [](ItemState& s) { s.hidden = true; });
  }
  void Remove() override {
    p_.Change(id_, "Remove", [](ItemState& s) { s.removed = true; });
    clicks_->Close();
  }
  void SetTitle(const std::string& t) override {
    p_.Change(id_, "SetTitle " + t, [&](ItemState& s) { s.title = t; });
  }
  void SetTooltip(const std::string& t) override {
    p_.Change(id_, "SetTooltip " + t, [&](ItemState& s) { s.tooltip = t; });
  }
  void Show() override {
    p_.Change(id_, "Show", [](ItemState& s) { s.hidden = false; });
  }
  void Uncheck() override {
    p_.Change(id_, "Uncheck", [](ItemState& s) { s.checked = false; });
  }

 private:
  RecordingPlatform& p_;
  const int id_;
  const ClickQueue clicks_;
};

MenuItemPtr RecordingPlatform::AddMenuItem(const std::string& title, const std::string& tooltip,
                                           bool checkbox) {
  base::MutexLock lock(mu_);
  const int id = static_cast<int>(items_.size()) + 1;
  items_.push_back({id, 0, title, tooltip, checkbox});
  auto clicks = base::MakeChan<bool>(16);
  clicks_[id] = clicks;
  log_.push_back(fmt::format("{} Add {}", id, title));
  changed_.NotifyAll();
  return std::make_shared<RecordedItem>(*this, id, clicks);
}

void RecordingPlatform::AddSeparator() {
  base::MutexLock lock(mu_);
  log_.push_back("separator");
  changed_.NotifyAll();
}

MenuItemPtr RecordingPlatform::AddSubMenuItem(const MenuItemPtr& parent, const std::string& title,
                                              const std::string& tooltip, bool checkbox) {
  auto* recorded = dynamic_cast<RecordedItem*>(parent.get());
  if (recorded == nullptr) return nullptr;
  base::MutexLock lock(mu_);
  const int id = static_cast<int>(items_.size()) + 1;
  items_.push_back({id, recorded->id(), title, tooltip, checkbox});
  auto clicks = base::MakeChan<bool>(16);
  clicks_[id] = clicks;
  log_.push_back(fmt::format("{} AddSub {} {}", id, recorded->id(), title));
  changed_.NotifyAll();
  return std::make_shared<RecordedItem>(*this, id, clicks);
}

void RecordingPlatform::PrepareSubMenu(const MenuItemPtr&) {}

void RecordingPlatform::Quit() {
  base::MutexLock lock(mu_);
  quit_ = true;
  changed_.NotifyAll();
}

void RecordingPlatform::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  on_ready();
  {
    base::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return quit_; });
  }
  on_exit();
}

void RecordingPlatform::SetIcon(const Icon& icon) {
  if (icon.png.empty()) return;
  base::MutexLock lock(mu_);
  icon_ = icon.name;
  log_.push_back("icon " + icon.name);
  changed_.NotifyAll();
}

void RecordingPlatform::SetIconLeftClick(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  left_click_ = std::move(fn);
}

void RecordingPlatform::SetTitle(const std::string&) {}

void RecordingPlatform::SetTooltip(const std::string& tooltip) {
  base::MutexLock lock(mu_);
  tooltip_ = tooltip;
  log_.push_back("tooltip " + tooltip);
  changed_.NotifyAll();
}

void RecordingPlatform::Change(int id, const std::string& what,
                               const std::function<void(ItemState&)>& apply) {
  base::MutexLock lock(mu_);
  apply(items_[id - 1]);
  log_.push_back(fmt::format("{} {}", id, what));
  changed_.NotifyAll();
}

std::vector<std::string> RecordingPlatform::TakeLog() {
  base::MutexLock lock(mu_);
  return std::exchange(log_, {});
}

std::vector<RecordingPlatform::ItemState> RecordingPlatform::Items() const {
  base::MutexLock lock(mu_);
  return items_;
}

RecordingPlatform::ItemState RecordingPlatform::Find(const std::string& title) const {
  base::MutexLock lock(mu_);
  for (const ItemState& s : items_) {
    if (!s.removed && s.title == title) return s;
  }
  return {};
}

RecordingPlatform::ItemState RecordingPlatform::Item(int id) const {
  base::MutexLock lock(mu_);
  return items_.at(id - 1);
}

std::string RecordingPlatform::IconName() const {
  base::MutexLock lock(mu_);
  return icon_;
}

std::string RecordingPlatform::Tooltip() const {
  base::MutexLock lock(mu_);
  return tooltip_;
}

void RecordingPlatform::Click(int id) {
  ClickQueue q;
  {
    base::MutexLock lock(mu_);
    q = clicks_.at(id);
  }
  q->TrySend(true);
}

void RecordingPlatform::LeftClick() {
  std::function<void()> fn;
  {
    base::MutexLock lock(mu_);
    fn = left_click_;
  }
  if (fn) fn();
}

void RecordingPlatform::WaitUntil(const std::function<bool(const View&)>& pred) const {
  base::MutexLock lock(mu_);
  changed_.Wait(lock, [&]() REQUIRES(mu_) { return pred(View{items_, icon_, log_}); });
}

}  // namespace cv::tray
