#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <utility>

#include "pkg/relay/websocket.h"

namespace cv::relay {
namespace {

class StdConnTimer final : public ConnTimer {
 public:
  StdConnTimer(const boost::asio::any_io_executor& strand, std::function<void()> on_expiry)
      : state_(std::make_shared<State>(strand, std::move(on_expiry))) {}
  ~StdConnTimer() override { Stop(); }

  void Start(std::chrono::nanoseconds duration) override {
    const std::uint64_t generation = ++state_->generation;
    state_->pending = true;
    state_->timer.expires_after(duration);
    state_->timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      // A completion already queued when Stop ran carries no error: the generation tells.
      if (ec || generation != state->generation || !state->pending) return;
      state->pending = false;
      state->on_expiry();
    });
  }

  bool Stop() override {
    const bool was_pending = state_->pending;
    state_->pending = false;
    ++state_->generation;
    state_->timer.cancel();
    return was_pending;
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& strand, std::function<void()> fn)
        : timer(strand), on_expiry(std::move(fn)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    std::uint64_t generation = 0;
    bool pending = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<ConnTimer> NewStdConnTimer(const boost::asio::any_io_executor& strand,
                                           std::function<void()> on_expiry) {
  return std::make_unique<StdConnTimer>(strand, std::move(on_expiry));
}

}  // namespace cv::relay
