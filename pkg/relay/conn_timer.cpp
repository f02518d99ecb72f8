#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <utility>

#include "pkg/relay/websocket.h"

namespace cv::relay {
namespace {

// Start and Stop run for every message (the read and write deadlines), so they only note the
// deadline: the asio timer is re-armed when it fires early or when a deadline comes before the
// armed one, and a stopped deadline lets the armed wait lapse. A steady stream of messages then
// costs one wait per deadline period instead of a timer update and a cancellation per message.
class StdConnTimer final : public ConnTimer {
 public:
  StdConnTimer(const boost::asio::any_io_executor& strand, std::function<void()> on_expiry)
      : state_(std::make_shared<State>(strand, std::move(on_expiry))) {}
  ~StdConnTimer() override {
    state_->pending = false;
    state_->timer.cancel();
  }

  void Start(std::chrono::nanoseconds duration) override {
    State& state = *state_;
    state.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
    state.pending = true;
    if (!state.armed || state.armed_at > state.deadline) Arm(state_);
  }

  bool Stop() override { return std::exchange(state_->pending, false); }

 private:
  using Clock = boost::asio::steady_timer::clock_type;
  struct State {
    State(const boost::asio::any_io_executor& strand, std::function<void()> fn)
        : timer(strand), on_expiry(std::move(fn)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    Clock::time_point deadline;
    Clock::time_point armed_at;
    std::uint64_t wait = 0;  // tells the current wait from replaced ones already queued
    bool armed = false;
    bool pending = false;
  };

  static void Arm(const std::shared_ptr<State>& state) {
    const std::uint64_t wait = ++state->wait;
    state->armed = true;
    state->armed_at = state->deadline;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state, wait](const boost::system::error_code& ec) {
      if (ec || wait != state->wait) return;
      state->armed = false;
      if (!state->pending) return;
      if (Clock::now() < state->deadline) return Arm(state);
      state->pending = false;
      state->on_expiry();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<ConnTimer> NewStdConnTimer(const boost::asio::any_io_executor& strand,
                                           std::function<void()> on_expiry) {
  return std::make_unique<StdConnTimer>(strand, std::move(on_expiry));
}

}  // namespace cv::relay
