#include "pkg/runtime/runshared/runtime_events.h"

#include <fmt/format.h>

namespace cv::runshared {

base::Json EventRegistrationStatePayload::ToJson() const {
  base::Json j = base::Json::object();
  j["id"] = id;
  j["isRegistered"] = is_registered;
  return j;
}

std::string EventRegistrationStatePayload::LogString() const {
  return fmt::format("id={} registered={}", id, is_registered);
}

base::Json EventRuntimeStatusPayload::ToJson() const {
  base::Json j = base::Json::object();
  j["id"] = id;
  j["oldState"] = old_state;
  j["newState"] = new_state;
  return j;
}

std::string EventRuntimeStatusPayload::LogString() const {
  return fmt::format("id={} {}->{}", id, old_state, new_state);
}

base::Json EventRuntimeInfoPayload::ToJson() const {
  base::Json j = base::Json::object();
  j["id"] = id;
  j["info"] = info;
  return j;
}

std::string EventRuntimeInfoPayload::LogString() const {
  if (info.error.empty()) return fmt::format("id={} status={}", id, info.status);
  return fmt::format("id={} status={} error={}", id, info.status, info.error);
}

}  // namespace cv::runshared
