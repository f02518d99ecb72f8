// The envelope of a node-to-node call, which travels through the controller: the calling node
// sends CallParams as the parameters of the controller method "NodeRPC"; the destination node
// receives RequestParams as the parameters of "NodeRPCRequest" and reads them with the strict
// DecodeRequest, since they come from another node.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "pkg/msg/conventions.h"

namespace cv::noderpc {

inline constexpr std::string_view kVersion = "1.0";
// Controller methods that carry node-to-node calls; never a node-to-node method themselves.
inline constexpr std::string_view kMethodNodeRPC = "NodeRPC";
inline constexpr std::string_view kMethodNodeRPCRequest = "NodeRPCRequest";

// The ends of a node-to-node call, handed to the method's handler.
struct PeerContext {
  std::string src_node_id;
  std::string dst_node_id;

  friend bool operator==(const PeerContext&, const PeerContext&) = default;
};

struct CallParams {
  std::string version;      // "v"
  std::string dst_node_id;  // "dstNodeId"
  std::string method;       // "method"
  msg::RawMessage params;   // "params", null when absent

  friend bool operator==(const CallParams&, const CallParams&) = default;
};

struct RequestParams {
  std::string version;      // "v"
  std::string src_node_id;  // "srcNodeId"
  std::string dst_node_id;  // "dstNodeId"
  std::string method;       // "method"
  msg::RawMessage params;   // "params": absent is refused, a JSON null is a value

  friend bool operator==(const RequestParams&, const RequestParams&) = default;
};

// The method-name rule of calls: 1 to 128 bytes, an ASCII letter first, then ASCII letters,
// digits, '-', '.' or '_'.
bool ValidMethod(std::string_view name);
// A method a node may serve to other nodes: a valid method other than the two reserved ones.
bool ValidPeerMethod(std::string_view name);

// Exactly one JSON object with no key beyond those of RequestParams (white space may follow),
// with "v" "1.0", non-empty node ids, a valid method other than the two reserved ones, and
// "params" present. Errors: "decoding node RPC request: ...", "node RPC request contains
// multiple JSON values", "decoding node RPC request trailer: ...", "invalid node RPC request".
base::Result<RequestParams> DecodeRequest(std::string_view raw);

void to_json(base::Json& j, const CallParams& v);

}  // namespace cv::noderpc
