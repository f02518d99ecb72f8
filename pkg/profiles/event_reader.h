// EventReader: a subscription to an event bus whose events a handler takes one at a time, in
// order, on a thread that runs only while events wait (base::OnDemandReader). The subscription
// is made before the constructor returns, so no event published after it is missed; destroying
// the reader waits for a running handler call, then ends the subscription.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/on_demand_reader.h"
#include "pkg/events/events.h"

namespace cv::profiles {

class EventReader {
 public:
  // Hands over events until ctx ends (which also ends the subscription) or the reader goes.
  EventReader(std::string thread_name, events::Bus& bus, const base::Context& ctx,
              std::function<void(const events::Event&)> handler)
      : EventReader(std::move(thread_name), ctx, bus.Subscribe(ctx, events::kDefaultBufferSize),
                    std::move(handler)) {}
  ~EventReader() {
    reader_.Close();
    unsubscribe_();
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

 private:
  EventReader(std::string thread_name, const base::Context& ctx,
              std::pair<base::ChanPtr<events::Event>, events::UnsubscribeFunc> subscription,
              std::function<void(const events::Event&)> handler)
      : unsubscribe_(std::move(subscription.second)),
        reader_(std::move(thread_name), std::move(subscription.first),
                [ctx, handler = std::move(handler)](events::Event& event) {
                  if (!ctx.Done()) handler(event);
                }) {}

  const events::UnsubscribeFunc unsubscribe_;
  base::OnDemandReader<events::Event> reader_;
};

}  // namespace cv::profiles
