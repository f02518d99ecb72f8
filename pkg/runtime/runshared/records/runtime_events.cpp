#include "pkg/runtime/runshared/records/runtime_events.h"

#include <fmt/format.h>

#include "base/json_fields.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, const EventRegistrationStatePayload& p) {
  v.Field("id", p.id);
  v.Field("isRegistered", p.is_registered);
}

template <class V>
void Fields(V& v, const EventRuntimeStatusPayload& p) {
  v.Field("id", p.id);
  v.Field("oldState", p.old_state);
  v.Field("newState", p.new_state);
}

template <class V>
void Fields(V& v, const EventRuntimeInfoPayload& p) {
  v.Field("id", p.id);
  v.Field("info", p.info);
}

template <class Payload>
base::Json PayloadJson(const Payload& payload) {
  base::Json j;
  base::JsonWriter writer(j);
  Fields(writer, payload);
  return j;
}

}  // namespace

base::Json EventRegistrationStatePayload::ToJson() const { return PayloadJson(*this); }

std::string EventRegistrationStatePayload::LogString() const {
  return fmt::format("id={} registered={}", id, is_registered);
}

base::Json EventRuntimeStatusPayload::ToJson() const { return PayloadJson(*this); }

std::string EventRuntimeStatusPayload::LogString() const {
  return fmt::format("id={} {}->{}", id, old_state, new_state);
}

base::Json EventRuntimeInfoPayload::ToJson() const { return PayloadJson(*this); }

std::string EventRuntimeInfoPayload::LogString() const {
  if (info.error.empty()) return fmt::format("id={} status={}", id, info.status);
  return fmt::format("id={} status={} error={}", id, info.status, info.error);
}

}  // namespace cv::runshared
