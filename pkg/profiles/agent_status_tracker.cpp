#include "pkg/profiles/agent_status_tracker.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/profiles/profile_events.h"

namespace cv::profiles {

AgentStatusTracker::AgentStatusTracker(std::shared_ptr<events::Bus> bus, std::string search_path)
    : bus_(std::move(bus)),
      search_path_(std::move(search_path)),
      display_(logging::NewLogger("Status")) {}

AgentStatusTracker::~AgentStatusTracker() {
  base::MutexLock lock(mu_);
  if (!cancel_) return;
  cancel_();
  reader_.reset();
}

void AgentStatusTracker::SubscribeRuntimeEvents() {
  base::MutexLock lock(mu_);
  if (cancel_) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = std::move(cancel);
  reader_ = std::make_unique<EventReader>("status-tracker", *bus_, ctx,
                                          [this](const events::Event& event) { Show(event); });
}

void AgentStatusTracker::Show(const events::Event& event) {
  if (event.type != kEventAgentInfoUpdated) return;
  const auto* payload = dynamic_cast<const AgentInfoPayload*>(event.payload.get());
  if (payload == nullptr) return;
  display_.Show(search_path_, payload->info.status, payload->info.error);
}

std::unique_ptr<AgentStatusTracker> NewAgentStatusTracker() {
  const char* path = std::getenv("PATH");
  auto tracker = std::make_unique<AgentStatusTracker>(events::DefaultBus().shared_from_this(),
                                                      path != nullptr ? path : "");
  tracker->SubscribeRuntimeEvents();
  return tracker;
}

}  // namespace cv::profiles
