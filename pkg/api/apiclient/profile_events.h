// The node event stream of one profile, read into a queue by a coroutine of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "pkg/events/events.h"

namespace cv::apiclient {

// The payload of a profile event other than the node list events: its data as JSON.
class JsonPayload final : public events::Payload {
 public:
  explicit JsonPayload(base::Json value) : value(std::move(value)) {}
  nlohmann::ordered_json ToJson() const override { return value; }

  const base::Json value;
};

// A runtime::NodesPayload for "nodes.added", "nodes.removed" and "nodes.updated", a JsonPayload
// for other names; null when the data does not decode.
std::shared_ptr<const events::Payload> ParseProfileEventPayload(std::string_view name,
                                                                std::string_view data);

}  // namespace cv::apiclient
