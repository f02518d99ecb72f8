// The event bus payloads of a runtime: its registration state, its status word and its runtime
// information. Each event carries the runtime's subject; the profiles manager turns them into
// its own profile events. Immutable once published.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "pkg/events/events.h"
#include "pkg/runtime/runshared/records/runtime_info.h"

namespace cv::runshared {

inline constexpr std::string_view kEventRegistrationStateChanged = "registration.state.changed";
inline constexpr std::string_view kEventRuntimeStatusChanged = "runtime.status.changed";
inline constexpr std::string_view kEventRuntimeInfoChanged = "runtime.info.changed";

// {"id", "isRegistered"}; log text "id=%s registered=%t".
class EventRegistrationStatePayload final : public events::Payload {
 public:
  EventRegistrationStatePayload(std::string id, bool is_registered)
      : id(std::move(id)), is_registered(is_registered) {}
  base::Json ToJson() const override;
  std::string LogString() const override;

  const std::string id;
  const bool is_registered;
};

// {"id", "oldState", "newState"}; log text "id=%s %s->%s".
class EventRuntimeStatusPayload final : public events::Payload {
 public:
  EventRuntimeStatusPayload(std::string id, RuntimeStatus old_state, RuntimeStatus new_state)
      : id(std::move(id)), old_state(std::move(old_state)), new_state(std::move(new_state)) {}
  base::Json ToJson() const override;
  std::string LogString() const override;

  const std::string id;
  const RuntimeStatus old_state;
  const RuntimeStatus new_state;
};

// {"id", "info"}; log text "id=%s status=%s", with " error=%s" when the info has an error.
class EventRuntimeInfoPayload final : public events::Payload {
 public:
  EventRuntimeInfoPayload(std::string id, RuntimeInfo info)
      : id(std::move(id)), info(std::move(info)) {}
  base::Json ToJson() const override;
  std::string LogString() const override;

  const std::string id;
  const RuntimeInfo info;
};

}  // namespace cv::runshared
