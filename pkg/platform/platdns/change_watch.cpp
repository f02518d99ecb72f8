#include "pkg/platform/platdns/change_watch.h"

#include <utility>

#include "pkg/platform/platdns/logger.h"

namespace cv::platdns {
namespace {

constexpr std::chrono::milliseconds kWaitSlice{200};

class ChangeWatch {
 public:
  ChangeWatch(std::unique_ptr<ChangeNotifier> notifier, EntriesReader reader,
              EntriesCallback on_change, WatchFailureCallback on_failure)
      : notifier_(std::move(notifier)),
        reader_(std::move(reader)),
        on_change_(std::move(on_change)),
        on_failure_(std::move(on_failure)) {}

  void Run(const base::Context& ctx) {
    while (!ctx.Done()) {
      if (base::Error err = notifier_->Arm()) {
        return Fail("platdns: registry change notification registration failed: {}", err);
      }
      base::Result<std::vector<Entry>> list = reader_();
      if (!list.ok()) return Fail("platdns: failed to read DNS entries: {}", list.error());
      Report(*list);

      base::Result<bool> changed = false;
      while (!ctx.Done()) {
        changed = notifier_->Wait(kWaitSlice);
        if (!changed.ok()) {
          return Fail("platdns: registry change notification failed: {}", changed.error());
        }
        if (*changed) break;
      }
      if (ctx.Done()) return;

      list = reader_();
      if (!list.ok()) {
        Log().Warnf("platdns: failed to read DNS entries after registry change: {}", list.error());
        continue;
      }
      Report(*list);
    }
  }

 private:
  void Report(const std::vector<Entry>& list) {
    if (EntrySliceEqual(list, last_)) return;
    last_ = list;
    on_change_(list);
  }

  void Fail(fmt::format_string<const base::Error&> format, const base::Error& err) {
    Log().Warnf(format, err);
    if (on_failure_) on_failure_(err);
  }

  std::unique_ptr<ChangeNotifier> notifier_;
  EntriesReader reader_;
  EntriesCallback on_change_;
  WatchFailureCallback on_failure_;
  std::vector<Entry> last_;
};

}  // namespace

base::Error WatchForDNSChanges(const base::Context& ctx, base::TaskGroup& tasks,
                               const ChangeNotifierFactory& factory, EntriesReader reader,
                               EntriesCallback on_change, WatchFailureCallback on_failure) {
  base::Result<std::unique_ptr<ChangeNotifier>> notifier = factory();
  if (!notifier.ok()) {
    return base::Errorf("failed to open registry key for DNS watch: {}", notifier.error());
  }
  auto watch = std::make_shared<ChangeWatch>(std::move(*notifier), std::move(reader),
                                             std::move(on_change), std::move(on_failure));
  tasks.Start(ctx, [watch](const base::Context& task_ctx) { watch->Run(task_ctx); });
  return {};
}

}  // namespace cv::platdns
