#include "pkg/platform/platnet/snapshot_watcher.h"

#include "base/mutex.h"
#include "pkg/platform/platnet/logger.h"

namespace cv::platnet {

void WakeSignal::Notify() {
  {
    base::MutexLock lock(mu_);
    if (closed_ || pending_) return;
    pending_ = true;
  }
  cv_.NotifyOne();
}

void WakeSignal::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

WakeSignal::Outcome WakeSignal::Wait(const std::optional<base::Clock::time_point>& deadline) {
  base::MutexLock lock(mu_);
  auto ready = [&] { return closed_ || pending_; };
  if (deadline) {
    if (!cv_.WaitUntil(lock, *deadline, ready)) return Outcome::kTimeout;
  } else {
    cv_.Wait(lock, ready);
  }
  if (closed_) return Outcome::kClosed;
  pending_ = false;
  return Outcome::kWoken;
}

namespace {

void Deliver(const base::Context& ctx, const TakeSnapshotFunc& take, base::Chan<Snapshot>& out) {
  base::Result<Snapshot> snapshot = take(ctx);
  if (!snapshot.ok()) {
    PackageLogger().Warnf("Failed to collect network notification snapshot: {}", snapshot.error());
    return;
  }
  // The reader always finds the newest: an older snapshot still waiting is replaced.
  if (!out.TrySend(*snapshot)) {
    out.TryRecv();
    out.TrySend(std::move(snapshot).value());
  }
}

}  // namespace

void WatchSnapshots(const base::Context& ctx, base::Duration debounce,
                    const std::shared_ptr<WakeSignal>& wake, const TakeSnapshotFunc& take,
                    base::Chan<Snapshot>& out) {
  base::DoneRegistration on_done = ctx.OnDone([wake] { wake->Close(); });
  std::optional<base::Clock::time_point> deadline;
  for (;;) {
    switch (wake->Wait(deadline)) {
      case WakeSignal::Outcome::kClosed:
        out.Close();
        return;
      case WakeSignal::Outcome::kWoken:
        if (debounce > base::Duration::zero()) {
          deadline = base::Clock::now() + debounce;
        } else {
          Deliver(ctx, take, out);
        }
        break;
      case WakeSignal::Outcome::kTimeout:
        deadline.reset();
        Deliver(ctx, take, out);
        break;
    }
  }
}

}  // namespace cv::platnet
