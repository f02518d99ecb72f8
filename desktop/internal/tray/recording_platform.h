// RecordingPlatform: a platform without a notification area for the tray's tests. It keeps the
// state of every item (title, tooltip, marks, visibility, order) and a log of the calls that
// changed something, and lets a test click items. Run calls on_ready and blocks until Quit.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "desktop/internal/tray/platform.h"

namespace cv::tray {

class RecordingPlatform final : public Platform {
 public:
  struct ItemState {
    int id = 0;
    int parent = 0;  // 0: a top-level item
    std::string title, tooltip;
    bool checkbox = false, checked = false, disabled = false, hidden = false, removed = false;
  };

  MenuItemPtr AddMenuItem(const std::string& title, const std::string& tooltip,
                          bool checkbox) override;
  void AddSeparator() override;
  MenuItemPtr AddSubMenuItem(const MenuItemPtr& parent, const std::string& title,
                             const std::string& tooltip, bool checkbox) override;
  void PrepareSubMenu(const MenuItemPtr& item) override;
  void Quit() override;
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void SetIcon(const Icon& icon) override;
  void SetIconLeftClick(std::function<void()> fn) override;
  void SetTitle(const std::string& title) override;
  void SetTooltip(const std::string& tooltip) override;

  // The calls so far ("3 SetTitle Status: Up", "icon tray-active-dark", ...) and forgets them.
  std::vector<std::string> TakeLog();
  std::vector<ItemState> Items() const;
  // The item with this title among those not removed; id 0 when none.
  ItemState Find(const std::string& title) const;
  ItemState Item(int id) const;
  std::string IconName() const;
  std::string Tooltip() const;
  // Puts one click on the item's queue.
  void Click(int id);
  void LeftClick();

  struct View {
    const std::vector<ItemState>& items;
    const std::string& icon;
    const std::vector<std::string>& log;  // since the last TakeLog
  };
  // Blocks until pred holds; it is re-checked on every change.
  void WaitUntil(const std::function<bool(const View&)>& pred) const;

 private:
  class RecordedItem;
  friend class RecordedItem;
  void Change(int id, const std::string& what, const std::function<void(ItemState&)>& apply);

  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  std::vector<ItemState> items_ GUARDED_BY(mu_);
  std::map<int, ClickQueue> clicks_ GUARDED_BY(mu_);
  std::vector<std::string> log_ GUARDED_BY(mu_);
  std::string icon_, tooltip_;
  std::function<void()> left_click_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
};

}  // namespace cv::tray
