// The agent status tracker: follows "agent.info.updated" on an event bus and shows every
// change of the agent's status and error text through the status display (a debug line, and the
// optional hook program). An event reader of its own (a thread while events wait), started by the
// subscription; destroying the tracker ends the subscription after a running display.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "pkg/events/events.h"
#include "pkg/profiles/event_reader.h"
#include "pkg/profiles/status_display.h"

namespace cv::profiles {

class AgentStatusTracker {
 public:
  // search_path: the PATH value the hook is looked up on at every change.
  AgentStatusTracker(std::shared_ptr<events::Bus> bus, std::string search_path);
  ~AgentStatusTracker();
  AgentStatusTracker(const AgentStatusTracker&) = delete;
  AgentStatusTracker& operator=(const AgentStatusTracker&) = delete;

  // Subscribes (queue of 32 events) and starts the reader; does nothing when subscribed.
  void SubscribeRuntimeEvents();

 private:
  void Show(const events::Event& event);

  const std::shared_ptr<events::Bus> bus_;
  const std::string search_path_;
  StatusDisplay display_;  // the reader's alone
  base::Mutex mu_;         // guards the subscription against a second request
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  std::unique_ptr<EventReader> reader_ GUARDED_BY(mu_);
};

// The daemon's tracker: the process-wide bus and the process's PATH; subscribed.
std::unique_ptr<AgentStatusTracker> NewAgentStatusTracker();

}  // namespace cv::profiles
