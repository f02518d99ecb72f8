#include <utility>

#include "desktop/internal/tray/platform.h"

namespace cv::tray {

void MenuGroup::Add(MenuItemPtr item) {
  if (item) items_.push_back(std::move(item));
}
void MenuGroup::SetTitle(const std::string& title) const {
  for (const auto& i : items_) i->SetTitle(title);
}
void MenuGroup::SetTooltip(const std::string& tooltip) const {
  for (const auto& i : items_) i->SetTooltip(tooltip);
}
void MenuGroup::Show() const {
  for (const auto& i : items_) i->Show();
}
void MenuGroup::Hide() const {
  for (const auto& i : items_) i->Hide();
}
void MenuGroup::Check() const {
  for (const auto& i : items_) i->Check();
}
void MenuGroup::Uncheck() const {
  for (const auto& i : items_) i->Uncheck();
}
void MenuGroup::Enable() const {
  for (const auto& i : items_) i->Enable();
}
void MenuGroup::Disable() const {
  for (const auto& i : items_) i->Disable();
}

}  // namespace cv::tray
