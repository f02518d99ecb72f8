// The snapshot watcher of the host provider: change notifications arrive as wake-ups; a burst
// closer together than the debounce yields one snapshot, debounce after the last wake-up, put
// into a one-slot queue that always holds the newest snapshot.
#pragma once

#include <functional>
#include <optional>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/platform/platnet/snapshot.h"

namespace cv::platnet {

// A one-slot wake-up queue: Notify never waits, and a wake-up that is already pending absorbs
// new ones. Safe from any thread.
class WakeSignal {
 public:
  enum class Outcome { kWoken, kTimeout, kClosed };

  void Notify();
  void Close();
  // Takes a pending wake-up, waiting until one comes, the deadline (if any) passes or the
  // signal is closed.
  Outcome Wait(const std::optional<base::Clock::time_point>& deadline);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool pending_ = false;
  bool closed_ = false;
};

using TakeSnapshotFunc = std::function<base::Result<Snapshot>(const base::Context&)>;

// Runs on the calling thread until ctx ends or wake is closed, then closes out. A failed
// snapshot is logged as a warning and delivers nothing. debounce zero or negative: every
// wake-up taken gives a snapshot at once.
void WatchSnapshots(const base::Context& ctx, base::Duration debounce,
                    const std::shared_ptr<WakeSignal>& wake, const TakeSnapshotFunc& take,
                    base::Chan<Snapshot>& out);

}  // namespace cv::platnet
