// The change watch of the DNS appliers: a notification source that stands in for the registry
// key of the interfaces' settings (an inotify watch of the files that hold them on Linux), and
// the watch that re-reads the entries whenever it signals and reports the lists that changed.
// The watch waits on the process's executor and reads on a thread of its own that runs only
// for the reads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/platform/platdns/applier.h"

namespace cv::platdns {

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Asks for the next change notification.
  virtual base::Error Arm() = 0;
  // Calls ready once, without waiting in the caller, when a change may have been signalled;
  // ready must not block. One wait at a time.
  virtual void AsyncWait(std::function<void()> ready) = 0;
  // Ends a pending wait without calling its ready.
  virtual void CancelWait() = 0;
  // Takes what was signalled without waiting: true when a change was signalled since Arm.
  virtual base::Result<bool> Take() = 0;
};

// Opens a notifier; called once per watch.
using ChangeNotifierFactory = std::function<base::Result<std::unique_ptr<ChangeNotifier>>()>;

// Signals changes of the given files: of their contents, and of their entries in their folders
// (replacement by rename, creation, deletion). Symbolic links are watched together with the
// files they lead to.
ChangeNotifierFactory InotifyChangeNotifier(std::vector<std::string> paths);

using EntriesReader = std::function<base::Result<std::vector<Entry>>()>;

// The watches of one applier: destroying it ends them and waits for their reads.
class ChangeWatches {
 public:
  ChangeWatches() = default;
  ChangeWatches(const ChangeWatches&) = delete;
  ChangeWatches& operator=(const ChangeWatches&) = delete;
  ~ChangeWatches();

  class Watch;
  // Keeps watch until the end; drops the watches that have ended.
  void Add(std::shared_ptr<Watch> watch);

 private:
  base::Mutex mu_;
  std::vector<std::shared_ptr<Watch>> watches_;
};

// Opens a notifier from factory ("failed to open registry key for DNS watch: %w") and starts a
// watch on watches that reports the current list at once unless it is empty, then every list
// that differs from the last one reported, until ctx ends. Registration or first-read failures
// end the watch; they are logged and passed to on_failure.
base::Error WatchForDNSChanges(const base::Context& ctx, ChangeWatches& watches,
                               const ChangeNotifierFactory& factory, EntriesReader reader,
                               EntriesCallback on_change, WatchFailureCallback on_failure);

}  // namespace cv::platdns
