#include "pkg/events/events.h"

#include <optional>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"

namespace cv::events {

std::string Payload::LogString() const { return ToJson().dump(); }

std::string Event::LogString() const { return payload ? payload->LogString() : "<nil>"; }

void to_json(base::Json& j, const Event& event) {
  j = base::Json::object();
  j["type"] = event.type;
  base::SetIfNotEmpty(j, "subject", event.subject);
  j["timestamp"] = event.timestamp;
  if (event.payload) j["payload"] = event.payload->ToJson();
}

// The process-wide bus exists before the daemon configures logging, and a logger writes only
// through the configuration installed before it was made. So the bus keeps one logger only to
// ask whether "Events" debug lines go anywhere (levels are process-wide and follow every change)
// and makes a fresh logger for each line that does.
std::optional<logging::Logger> Bus::DebugLogger() const {
  if (level_probe_.CurrLevel() > logging::kDebugLevel) return std::nullopt;
  return logging::NewLogger("Events");
}

Bus::Bus() : level_probe_(logging::NewLogger("Events")) {}

std::shared_ptr<Bus> NewBus() { return std::shared_ptr<Bus>(new Bus()); }

std::pair<base::ChanPtr<Event>, UnsubscribeFunc> Bus::Subscribe(const base::Context& ctx,
                                                                int buffer_size) {
  if (buffer_size <= 0) buffer_size = kDefaultBufferSize;
  auto queue = base::MakeChan<Event>(static_cast<std::size_t>(buffer_size));
  std::uint64_t id;
  std::size_t total;
  {
    base::MutexLock lock(mu_);
    id = next_id_++;
    subscribers_.emplace(id, Subscriber{queue, {}});
    total = subscribers_.size();
  }
  if (auto logger = DebugLogger()) {
    logger->Debugf("Subscriber registered (id={}, buffer={}, total={})", id, buffer_size, total);
  }

  std::weak_ptr<Bus> weak = weak_from_this();
  auto unsubscribe = [weak, id] {
    if (auto bus = weak.lock()) bus->Unsubscribe(id);
  };
  // Registered outside the lock: for an ended context the callback runs here and now.
  base::DoneRegistration context_end = ctx.OnDone(unsubscribe);
  {
    base::MutexLock lock(mu_);
    if (auto it = subscribers_.find(id); it != subscribers_.end()) {
      it->second.context_end = std::move(context_end);
    }
  }
  return {std::move(queue), std::move(unsubscribe)};
}

void Bus::Unsubscribe(std::uint64_t id) {
  Subscriber removed;  // destroyed after the lock is released
  std::size_t total;
  {
    base::MutexLock lock(mu_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    removed = std::move(it->second);
    subscribers_.erase(it);
    total = subscribers_.size();
  }
  if (auto logger = DebugLogger()) {
    logger->Debugf("Subscriber unregistered (id={}, total={})", id, total);
  }
}

void Bus::PublishAsync(Event event) {
  if (event.timestamp.IsZero()) event.timestamp = base::Time::Now();
  event.timestamp = event.timestamp.UTC();

  std::vector<base::ChanPtr<Event>> queues;
  {
    base::ReaderLock lock(mu_);
    queues.reserve(subscribers_.size());
    for (const auto& [id, subscriber] : subscribers_) queues.push_back(subscriber.queue);
  }
  if (auto logger = DebugLogger()) logger->Debugf("Event {}: {}", event.type, event.LogString());
  for (const base::ChanPtr<Event>& queue : queues) queue->TrySend(event);
}

Bus& DefaultBus() {
  // Never destroyed: any thread may publish until the process ends.
  static auto* bus = new std::shared_ptr<Bus>(NewBus());
  return **bus;
}

std::pair<base::ChanPtr<Event>, UnsubscribeFunc> Subscribe(const base::Context& ctx,
                                                           int buffer_size) {
  return DefaultBus().Subscribe(ctx, buffer_size);
}

void PublishAsync(Event event) { DefaultBus().PublishAsync(std::move(event)); }

}  // namespace cv::events
