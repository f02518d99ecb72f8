#include "pkg/profiles/agent_status_tracker.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "base/thread_name.h"
#include "logging/logger.h"
#include "pkg/profiles/profile_events.h"

namespace cv::profiles {

AgentStatusTracker::AgentStatusTracker(std::shared_ptr<events::Bus> bus, std::string search_path)
    : bus_(std::move(bus)),
      search_path_(std::move(search_path)),
      display_(logging::NewLogger("Status")) {}

AgentStatusTracker::~AgentStatusTracker() {
  std::lock_guard lock(mu_);
  if (!cancel_) return;
  cancel_();
  unsubscribe_();
  if (thread_.joinable()) thread_.join();
}

void AgentStatusTracker::SubscribeRuntimeEvents() {
  std::lock_guard lock(mu_);
  if (cancel_) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [queue, unsubscribe] = bus_->Subscribe(ctx, events::kDefaultBufferSize);
  cancel_ = std::move(cancel);
  unsubscribe_ = std::move(unsubscribe);
  thread_ = std::jthread([this, ctx = ctx, queue = queue] {
    base::SetThreadName("status-tracker");
    Run(ctx, queue);
  });
}

void AgentStatusTracker::Run(base::Context ctx, base::ChanPtr<events::Event> queue) {
  for (;;) {
    base::Result<events::Event> event = queue->Recv(ctx);
    if (!event.ok()) return;
    if (event->type != kEventAgentInfoUpdated) continue;
    const auto* payload = dynamic_cast<const AgentInfoPayload*>(event->payload.get());
    if (payload == nullptr) continue;
    display_.Show(search_path_, payload->info.status, payload->info.error);
  }
}

std::unique_ptr<AgentStatusTracker> NewAgentStatusTracker() {
  const char* path = std::getenv("PATH");
  auto tracker = std::make_unique<AgentStatusTracker>(events::DefaultBus().shared_from_this(),
                                                      path != nullptr ? path : "");
  tracker->SubscribeRuntimeEvents();
  return tracker;
}

}  // namespace cv::profiles
