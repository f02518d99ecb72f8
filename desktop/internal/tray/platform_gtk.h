// The tray over the notification area: an Ayatana application indicator with a GTK menu, and the
// system theme from the desktop portal's "color-scheme" (else GSettings). Every call is handed to
// the GTK thread with g_main_context_invoke, in call order; Run makes the indicator there and
// blocks its caller until Quit.
#pragma once

#include <memory>

#include "desktop/internal/tray/manager.h"
#include "desktop/internal/tray/platform.h"

namespace cv::tray {

std::shared_ptr<Platform> NewGtkPlatform();
ThemeWatcher GtkThemeWatcher();

}  // namespace cv::tray
