#include "pkg/platform/platdns/change_watch.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "pkg/platform/platdns/logger.h"

namespace cv::platdns {

// Its steps run on its read thread one at a time; its waits on the notifier's executor.
class ChangeWatches::Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(std::unique_ptr<ChangeNotifier> notifier, EntriesReader reader, EntriesCallback on_change,
        WatchFailureCallback on_failure)
      : notifier_(std::move(notifier)),
        reader_(std::move(reader)),
        on_change_(std::move(on_change)),
        on_failure_(std::move(on_failure)) {}

  void Start(const base::Context& ctx) {
    on_done_ = ctx.OnDone([this] { End(); });
    reads_.Post([this] { Pass(); });
  }

  // No step starts once it has returned; never waits.
  void End() {
    base::MutexLock lock(mu_);
    if (ended_) return;
    ended_ = true;
    notifier_->CancelWait();
  }

  bool Ended() {
    base::MutexLock lock(mu_);
    return ended_;
  }

  // Ends the watch and waits for a running step.
  void Join() {
    End();
    on_done_.Reset();
    reads_.Close();
  }

 private:
  // Arms the notifier, reports the current list and waits for the next change.
  void Pass() {
    if (Ended()) return;
    if (base::Error err = notifier_->Arm()) {
      return Fail("platdns: registry change notification registration failed: {}", err);
    }
    base::Result<std::vector<Entry>> list = reader_();
    if (!list.ok()) return Fail("platdns: failed to read DNS entries: {}", list.error());
    Report(*list);
    WaitForChange();
  }

  void WaitForChange() {
    base::MutexLock lock(mu_);
    if (ended_) return;
    notifier_->AsyncWait([weak = weak_from_this()] {
      if (std::shared_ptr<Watch> self = weak.lock()) {
        self->reads_.Post([raw = self.get()] { raw->OnSignal(); });
      }
    });
  }

  void OnSignal() {
    if (Ended()) return;
    base::Result<bool> changed = notifier_->Take();
    if (!changed.ok()) {
      return Fail("platdns: registry change notification failed: {}", changed.error());
    }
    if (!*changed) return WaitForChange();
    base::Result<std::vector<Entry>> list = reader_();
    if (list.ok()) {
      Report(*list);
    } else {
      Log().Warnf("platdns: failed to read DNS entries after registry change: {}", list.error());
    }
    Pass();
  }

  void Report(const std::vector<Entry>& list) {
    if (EntrySliceEqual(list, last_)) return;
    last_ = list;
    on_change_(list);
  }

  void Fail(fmt::format_string<const base::Error&> format, const base::Error& err) {
    End();
    Log().Warnf(format, err);
    if (on_failure_) on_failure_(err);
  }

  const std::unique_ptr<ChangeNotifier> notifier_;
  const EntriesReader reader_;
  const EntriesCallback on_change_;
  const WatchFailureCallback on_failure_;
  std::vector<Entry> last_;  // the steps' alone
  base::Mutex mu_;           // held while a wait is asked for or cancelled
  bool ended_ GUARDED_BY(mu_) = false;
  base::OnDemandPool reads_{"dns-watch", 1};
  base::DoneRegistration on_done_;  // last: it ends the watch, which uses everything above
};

ChangeWatches::~ChangeWatches() {
  std::vector<std::shared_ptr<Watch>> watches;
  {
    base::MutexLock lock(mu_);
    watches.swap(watches_);
  }
  for (const std::shared_ptr<Watch>& watch : watches) watch->End();
  for (const std::shared_ptr<Watch>& watch : watches) watch->Join();
}

void ChangeWatches::Add(std::shared_ptr<Watch> watch) {
  std::vector<std::shared_ptr<Watch>> ended;
  {
    base::MutexLock lock(mu_);
    auto running = std::partition(watches_.begin(), watches_.end(),
                                  [](const std::shared_ptr<Watch>& w) { return !w->Ended(); });
    ended.assign(running, watches_.end());
    watches_.erase(running, watches_.end());
    watches_.push_back(std::move(watch));
  }
  for (const std::shared_ptr<Watch>& w : ended) w->Join();
}

base::Error WatchForDNSChanges(const base::Context& ctx, ChangeWatches& watches,
                               const ChangeNotifierFactory& factory, EntriesReader reader,
                               EntriesCallback on_change, WatchFailureCallback on_failure) {
  base::Result<std::unique_ptr<ChangeNotifier>> notifier = factory();
  if (!notifier.ok()) {
    return base::Errorf("failed to open registry key for DNS watch: {}", notifier.error());
  }
  auto watch = std::make_shared<ChangeWatches::Watch>(std::move(*notifier), std::move(reader),
                                                      std::move(on_change), std::move(on_failure));
  watch->Start(ctx);
  watches.Add(std::move(watch));
  return {};
}

}  // namespace cv::platdns
