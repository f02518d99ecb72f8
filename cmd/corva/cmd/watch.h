// Watch mode of the views: the alternate screen, redrawn once a second until interrupted.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corva/cmd/writer.h"

namespace cv::corva {

inline constexpr const char* kEnterWatchScreen = "\033[?1049h\033[?25l\033[H\033[J";
inline constexpr const char* kRedrawWatchScreen = "\033[H\033[J";
inline constexpr const char* kLeaveWatchScreen = "\033[?25h\033[?1049l";

// Writes the sequence that shows the cursor and returns to the main screen.
base::Error LeaveWatchScreen(const Writer& out);

using RenderStep = std::function<base::Error(const base::Context&)>;

// Without watch, one render step. With it the output must be a terminal ("--watch requires
// terminal output", a usage error); the step then runs on the alternate screen, 1 s after the
// end of the previous one, until it fails or ctx ends (whose error is returned).
base::Error RunWatchableView(const base::Context& ctx, const Writer& out, bool watch,
                             const RenderStep& render);

}  // namespace cv::corva
