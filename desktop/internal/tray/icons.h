// The tray's eight icons, compiled into the program: the emblem alone (unknown), with a play
// triangle (active), an exclamation mark (problem) and a pause sign (inactive), white for a dark
// theme and black for a light one.
#pragma once

#include <array>

#include "desktop/internal/tray/platform.h"
#include "desktop/internal/tray/texts.h"

namespace cv::tray {

// The four icons of one set, indexed by IconSlot.
std::array<Icon, 4> IconSet(bool dark);
// All eight.
std::array<Icon, 8> AllIcons();

}  // namespace cv::tray
