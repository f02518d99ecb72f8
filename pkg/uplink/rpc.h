// What the runtime, the component framework and the uplink hand each other for calls over the
// controller connection: inbound calls and their cancellations, the actions a component gives the
// connection (a reply or an outbound call), call results and the handler signatures.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"
#include "pkg/msg/conventions.h"
#include "pkg/noderpc/noderpc.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::uplink {

// A call the controller made to this node.
struct RPCRequest {
  std::uint64_t connection_id = 0;  // the uplink connection that delivered it
  std::string id;                   // the JSON-RPC id
  std::string method;
  msg::RawMessage params;
  std::optional<noderpc::PeerContext> peer;  // set only for a node-to-node call
};

// The controller withdrew the call with this id.
struct RPCCancellation {
  std::uint64_t connection_id = 0;
  std::string id;
};

// The outcome of a call: a result, or an error.
struct RPCResult {
  msg::RawMessage result;
  std::optional<RPCError> error;
};

// The answer to an inbound call.
struct RPCReplyAction {
  std::uint64_t connection_id = 0;
  std::string id;
  msg::RawMessage result;
  std::optional<RPCError> error;
};

// A call this node makes to the controller. The caller creates response with room for one
// result, which the connection puts there.
struct RPCCallAction {
  base::Context context;  // the caller's cancellation and deadline
  std::string method;
  msg::RawMessage params;
  base::ChanPtr<RPCResult> response;
  base::Duration timeout{};
};

using RPCAction = std::variant<RPCReplyAction, RPCCallAction>;

// A controller method served by a component.
using RPCHandler = std::function<RPCResult(const base::Context&, const msg::RawMessage& params)>;
// A node-to-node method served by a component.
using PeerRPCHandler = std::function<RPCResult(
    const base::Context&, const noderpc::PeerContext& peer, const msg::RawMessage& params)>;

}  // namespace cv::uplink
