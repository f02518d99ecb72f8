#include "desktop/internal/tray/click_watcher.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "base/executor.h"

namespace cv::tray {
namespace {

namespace asio = boost::asio;

class ClickWatcher : public std::enable_shared_from_this<ClickWatcher> {
 public:
  ClickWatcher(base::Context ctx, ClickQueue clicks, Action action, base::ChanPtr<Action> actions,
               base::ChanPtr<bool> stop)
      : ctx_(std::move(ctx)),
        clicks_(std::move(clicks)),
        action_(std::move(action)),
        actions_(std::move(actions)),
        stop_(std::move(stop)),
        strand_(asio::make_strand(base::Executor::Get().io())) {}

  void Begin() {
    std::weak_ptr<ClickWatcher> weak = weak_from_this();
    wake_ = std::make_shared<base::FunctionWatcher>([weak] {
      if (auto self = weak.lock()) self->Post();
    });
    clicks_->Watch(wake_);
    if (stop_) stop_->Watch(wake_);
    // Holds the watcher alive until it finishes: the queues hold only the weak wake-up.
    self_ = shared_from_this();
    done_ = ctx_.OnDone([weak] {
      if (auto self = weak.lock()) self->Post();
    });
    Post();
  }

 private:
  void Post() {
    asio::post(strand_, [self = shared_from_this()] { self->Pump(); });
  }

  // On the strand.
  void Pump() {
    if (finished_) return;
    if (ctx_.Done() || (stop_ && stop_->Closed())) return Finish();
    while (true) {
      if (pending_) {
        if (!actions_->TrySend(action_)) {
          actions_->WatchRoom(wake_);  // full: wait for room
          return;
        }
        actions_->UnwatchRoom(wake_);
        pending_ = false;
      }
      if (!clicks_->TryRecv()) {
        if (clicks_->Closed()) Finish();
        return;
      }
      pending_ = true;
    }
  }

  void Finish() {
    finished_ = true;
    clicks_->Unwatch(wake_);
    if (stop_) stop_->Unwatch(wake_);
    actions_->UnwatchRoom(wake_);
    // The context's callback only posts, so dropping its registration here cannot wait long.
    done_.Reset();
    self_.reset();
  }

  const base::Context ctx_;
  const ClickQueue clicks_;
  const Action action_;
  const base::ChanPtr<Action> actions_;
  const base::ChanPtr<bool> stop_;
  asio::strand<asio::io_context::executor_type> strand_;
  base::ReadyWatcherPtr wake_;
  base::DoneRegistration done_;
  std::shared_ptr<ClickWatcher> self_;
  bool pending_ = false;
  bool finished_ = false;
};

}  // namespace

void WatchClicks(const base::Context& ctx, ClickQueue clicks, Action action,
                 base::ChanPtr<Action> actions, base::ChanPtr<bool> stop) {
  if (!clicks || !action) return;
  auto watcher = std::make_shared<ClickWatcher>(ctx, std::move(clicks), std::move(action),
                                                std::move(actions), std::move(stop));
  watcher->Begin();
}

}  // namespace cv::tray
