// The network component's persisted state, network.json: the attached networks in attach order,
// each with the IPv4 networks last discovered on its interface.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::component::network {

struct State {
  // "networks": null when nothing is attached; an empty list read from a file stays present.
  std::optional<std::vector<std::shared_ptr<runshared::NetworkConfig>>> networks;
};

void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

// Field by field; a missing list and an empty one differ.
bool EqualState(const State& a, const State& b);

}  // namespace cv::component::network
