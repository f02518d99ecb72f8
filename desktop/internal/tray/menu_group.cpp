#include <utility>

#include "desktop/internal/tray/platform.h"

namespace cv::tray {

void menuGroup::Add(MenuItemPtr item) {
  if (item) items_.push_back(std::move(item));
}
void menuGroup::SetTitle(const std::string& title) const {
  for (const auto& i : items_) i->SetTitle(title);
}
void menuGroup::SetTooltip(const std::string& tooltip) const {
  for (const auto& i : items_) i->SetTooltip(tooltip);
}
void menuGroup::Show() const {
  for (const auto& i : items_) i->Show();
}
void menuGroup::Hide() const {
  for (const auto& i : items_) i->Hide();
}
void menuGroup::Check() const {
  for (const auto& i : items_) i->Check();
}
void menuGroup::Uncheck() const {
  for (const auto& i : items_) i->Uncheck();
}
void menuGroup::Enable() const {
  for (const auto& i : items_) i->Enable();
}
void menuGroup::Disable() const {
  for (const auto& i : items_) i->Disable();
}

}  // namespace cv::tray
