// The click watcher of one menu item: an executor task (their number grows with the nodes) that
// hands the item's action to the tray's click queue once per click, waiting while that queue is
// full, until the item's click queue closes, its stop signal closes or the context ends.
#pragma once

#include <functional>

#include "base/chan.h"
#include "base/context.h"
#include "desktop/internal/tray/platform.h"

namespace cv::tray {

using Action = std::function<void()>;

// stop may be null (the item's watcher then lives as long as its queue and the context).
void WatchClicks(const base::Context& ctx, ClickQueue clicks, Action action,
                 base::ChanPtr<Action> actions, base::ChanPtr<bool> stop);

}  // namespace cv::tray
