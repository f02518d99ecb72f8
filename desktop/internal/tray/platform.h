// The tray library behind two small interfaces: Platform (the icon, the message loop and the
// creation of items) and MenuItem (one item), with MenuGroup, the items of one row changed
// together. platform_gtk.cpp implements them over the notification area; the recording platform
// (recording_platform.h) lets the tray run without one. Item and icon calls may come from any
// thread; Run blocks the calling thread until Quit.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"

namespace cv::tray {

// One value per click; closed when the item goes away.
using ClickQueue = base::ChanPtr<bool>;

// An icon image: a name unique among the program's icons and its PNG bytes.
struct Icon {
  std::string name;
  std::span<const unsigned char> png;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void Check() = 0;
  virtual ClickQueue Clicked() = 0;
  virtual void Disable() = 0;
  virtual void Enable() = 0;
  virtual void Hide() = 0;
  virtual void Remove() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual void Show() = 0;
  virtual void Uncheck() = 0;
};

using MenuItemPtr = std::shared_ptr<MenuItem>;

class Platform {
 public:
  virtual ~Platform() = default;
  virtual MenuItemPtr AddMenuItem(const std::string& title, const std::string& tooltip,
                                  bool checkbox) = 0;
  virtual void AddSeparator() = 0;
  // Null when parent is not an item of this platform.
  virtual MenuItemPtr AddSubMenuItem(const MenuItemPtr& parent, const std::string& title,
                                     const std::string& tooltip, bool checkbox) = 0;
  virtual void PrepareSubMenu(const MenuItemPtr& item) = 0;
  // Ends the loop; later calls do nothing.
  virtual void Quit() = 0;
  // Runs the loop on the calling thread: on_ready once the icon exists, on_exit when it ends.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // An icon without bytes leaves the icon as it was.
  virtual void SetIcon(const Icon& icon) = 0;
  virtual void SetIconLeftClick(std::function<void()> fn) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
};

// The items of one row.
class MenuGroup {
 public:
  const std::vector<MenuItemPtr>& Items() const { return items_; }
  void Add(MenuItemPtr item);
  void SetTitle(const std::string& title) const;
  void SetTooltip(const std::string& tooltip) const;
  void Show() const;
  void Hide() const;
  void Check() const;
  void Uncheck() const;
  void Enable() const;
  void Disable() const;

 private:
  std::vector<MenuItemPtr> items_;
};

}  // namespace cv::tray
