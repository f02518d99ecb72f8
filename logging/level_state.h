// The effective level of each logger name: its override when it has one, else the global level.
// Every logger of a name shares one NameState, so the per-call test is one atomic load; the
// states are recomputed whenever the global level or the overrides change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "logging/config.h"
#include "logging/level.h"

namespace cv::logging::detail {

struct NameState {
  explicit NameState(Level effective) : level(effective.Get()) {}
  std::atomic<std::int32_t> level;
};

// The state of name, created with the name's current effective level when it is new.
std::shared_ptr<NameState> AcquireNameState(std::string_view name);

// Replaces the whole override set (entries with an empty name are dropped).
void ReplaceLevelOverrides(const LevelMap& overrides);

}  // namespace cv::logging::detail
