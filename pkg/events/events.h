// The process-wide event bus: state-change notices from the runtimes and the profiles manager to
// whoever listens. Publishing never waits: a subscriber that does not keep up loses events. Every
// subscriber receives every event and filters by subject itself. Any thread may publish,
// subscribe and unsubscribe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "logging/logger.h"

namespace cv::events {

// Event-specific data, owned by the publisher and shared read-only with every subscriber. A
// payload type derives from Payload and gives its JSON form; it overrides LogString() when its
// log text should differ from that JSON form.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual nlohmann::ordered_json ToJson() const = 0;
  // The compact JSON form unless overridden.
  virtual std::string LogString() const;
};

struct Event {
  std::string type;      // dotted lower-case words, the object first: "profile.created"
  std::string subject;   // the OS user the event concerns; empty: all users
  base::Time timestamp;  // the zero time is stamped with the publishing time
  std::shared_ptr<const Payload> payload;  // may be null

  // "<nil>" without a payload, else the payload's LogString().
  std::string LogString() const;
};

// {"type", "subject" (left out when empty), "timestamp" (RFC 3339 with nanoseconds), "payload"
// (left out when absent)}.
void to_json(nlohmann::ordered_json& j, const Event& event);

// Removes the subscription; later calls do nothing.
using UnsubscribeFunc = std::function<void()>;

// The default and fallback queue capacity of a subscriber.
inline constexpr int kDefaultBufferSize = 32;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A queue of buffer_size events (kDefaultBufferSize when 0 or below) that receives every
  // event published from now on, and its unsubscribe function. When ctx ends the subscription
  // is removed as by the unsubscribe function (Background: never). The queue is never closed:
  // the subscriber stops reading on its own.
  std::pair<base::ChanPtr<Event>, UnsubscribeFunc> Subscribe(const base::Context& ctx,
                                                             int buffer_size);

  // Stamps the event (the current time when its time stamp is zero, then in UTC) and offers it
  // to every subscriber without waiting; a full queue loses it for that subscriber only.
  void PublishAsync(Event event);

 private:
  friend std::shared_ptr<Bus> NewBus();
  Bus();

  struct Subscriber {
    base::ChanPtr<Event> queue;
    base::DoneRegistration context_end;  // unsubscribes when the subscriber's context ends
  };

  void Unsubscribe(std::uint64_t id);
  // A logger "Events" for one debug line, or none when such lines go nowhere.
  std::optional<logging::Logger> DebugLogger() const;

  const logging::Logger level_probe_;
  mutable base::SharedMutex mu_;  // guards the subscribers and the next id
  std::map<std::uint64_t, Subscriber> subscribers_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
};

// An empty bus.
std::shared_ptr<Bus> NewBus();

// The process-wide bus and its operations.
Bus& DefaultBus();
std::pair<base::ChanPtr<Event>, UnsubscribeFunc> Subscribe(const base::Context& ctx,
                                                           int buffer_size);
void PublishAsync(Event event);

}  // namespace cv::events
