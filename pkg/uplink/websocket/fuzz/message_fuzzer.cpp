// libFuzzer target: any text goes the way of a message from the controller: the masked copy that
// the log gets, the JSON-RPC envelope, a notification's header and the params of the
// notifications a node reads, and the node-to-node request inside "NodeRPCRequest". Every step
// may refuse the text, none may crash, and a value that parsed is within the nesting limit and
// its text reads back to it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "pkg/msg/envelope.h"
#include "pkg/msg/envelope_params.h"
#include "pkg/noderpc/noderpc.h"
#include "pkg/uplink/websocket/masking.h"

namespace {

using cv::base::Json;

int Depth(const Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const Json& member : value) deepest = std::max(deepest, Depth(member));
    ++deepest;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cv::websocket::MaskedBody(text);
  cv::base::Result<Json> json = cv::base::Parse(text);
  if (!json.ok()) return 0;
  if (Depth(*json) > cv::base::kMaxNestingDepth) std::abort();
  cv::base::Result<Json> again = cv::base::Parse(json->dump());
  if (!again.ok() || *again != *json) std::abort();

  cv::base::Result<cv::msg::RPCEnvelope> envelope = cv::base::Decode<cv::msg::RPCEnvelope>(*json);
  if (!envelope.ok()) return 0;
  if (envelope->method == cv::noderpc::kMethodNodeRPCRequest) {
    (void)cv::noderpc::DecodeRequest(envelope->params ? envelope->params->dump() : "");
  }
  cv::base::Result<cv::msg::RpcNotification> notification =
      cv::base::Decode<cv::msg::RpcNotification>(*json);
  if (!notification.ok()) return 0;
  (void)cv::base::Decode<cv::msg::RequestParams>(notification->params_data);
  (void)cv::base::Decode<cv::msg::WelcomeParams>(notification->params_data);
  return 0;
}
