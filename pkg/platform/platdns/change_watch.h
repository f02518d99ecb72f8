// The change watch of the DNS appliers: a notification source that stands in for the registry
// key of the interfaces' settings (an inotify watch of the files that hold them on Linux), and
// the task that re-reads the entries whenever it signals and reports the lists that changed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "pkg/platform/platdns/applier.h"

namespace cv::platdns {

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Asks for the next change notification.
  virtual base::Error Arm() = 0;
  // Waits at most timeout; true when a change was signalled since Arm.
  virtual base::Result<bool> Wait(std::chrono::milliseconds timeout) = 0;
};

// Opens a notifier; called once per watch.
using ChangeNotifierFactory = std::function<base::Result<std::unique_ptr<ChangeNotifier>>()>;

// Signals changes of the given files: of their contents, and of their entries in their folders
// (replacement by rename, creation, deletion). Symbolic links are watched together with the
// files they lead to.
ChangeNotifierFactory InotifyChangeNotifier(std::vector<std::string> paths);

using EntriesReader = std::function<base::Result<std::vector<Entry>>()>;

// Opens a notifier from factory ("failed to open registry key for DNS watch: %w") and starts a
// task on tasks that reports the current list at once unless it is empty, then every list that
// differs from the last one reported, until ctx ends. Registration or first-read failures end
// the task; they are logged and passed to on_failure.
base::Error WatchForDNSChanges(const base::Context& ctx, base::TaskGroup& tasks,
                               const ChangeNotifierFactory& factory, EntriesReader reader,
                               EntriesCallback on_change, WatchFailureCallback on_failure);

}  // namespace cv::platdns
