// InitialEventHandshake: the consumer side of a lifecycle step (a component's setup or start)
// that follows one or more services. Each Follow subscribes with the initial event and takes it;
// when a queue turns out closed, the step fails with the consumer's text and every subscription
// the step took so far is given back. Used on the consumer's own thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/result.h"

namespace cv::runshared {

template <class Id, class Event>
struct Subscription {
  Id id{};
  base::ChanPtr<Event> queue;
};

namespace detail {
template <class Q>
struct QueueItem;
template <class T>
struct QueueItem<base::ChanPtr<T>> {
  using type = T;
};
}  // namespace detail

class InitialEventHandshake {
 public:
  // subscribe(true) → {id, queue}; unsubscribe(id) gives it back. The initial event is queued
  // by the producer at once, so taking it never waits; a closed queue fails the step with
  // Error::New(closed_text) after every subscription of this step was given back.
  template <
      class Subscribe, class Unsubscribe, class Pair = std::invoke_result_t<Subscribe&, bool>,
      class Taken = Subscription<typename Pair::first_type,
                                 typename detail::QueueItem<typename Pair::second_type>::type>>
  base::Result<Taken> Follow(Subscribe&& subscribe, Unsubscribe unsubscribe,
                             std::string_view closed_text) {
    Pair subscription = subscribe(true);
    taken_.push_back(
        [unsubscribe = std::move(unsubscribe), id = subscription.first] { unsubscribe(id); });
    if (!subscription.second->Recv()) {
      GiveBack();
      return base::Error::New(std::string(closed_text));
    }
    return Taken{subscription.first, std::move(subscription.second)};
  }

  // Gives back every subscription of this step (for a failure of the step after its handshakes).
  void GiveBack() {
    for (auto& unsubscribe : taken_) unsubscribe();
    taken_.clear();
  }

 private:
  std::vector<std::function<void()>> taken_;
};

}  // namespace cv::runshared
