// The tunnel component's persisted state "wg.json": the controller's STUN servers and relay
// topology, the relay servers selected for this node, the WireGuard key pair with the signature of
// its public key, the tunnel address with its signature, and the peers applied to the engine. It
// lets the tunnel come up again after a restart before the controller has sent anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "pkg/cryptography/keys.h"
#include "pkg/msg/conventions.h"
#include "pkg/msg/request.h"

namespace cv::component::wireguard {

struct STUNState {
  msg::NullableList<std::string> server_urls;  // "serverUrls", as the controller sent them

  friend bool operator==(const STUNState&, const STUNState&) = default;
};

struct RelayState {
  msg::RelayTopology topology;                           // "topology"
  msg::NullableList<msg::RelayServer> selected_servers;  // "selectedServers", omitted when empty

  friend bool operator==(const RelayState&, const RelayState&) = default;
};

struct InterfaceState {
  cryptography::KeyPair private_key;                            // "privateKey"
  std::optional<cryptography::Signature> public_key_signature;  // "publicKeySignature"
  std::string address;                                          // "address", with prefix length
  std::optional<cryptography::Signature> address_signature;     // "addressSignature"

  friend bool operator==(const InterfaceState&, const InterfaceState&) = default;
};

struct State {
  STUNState stun;            // "stun"
  RelayState relay;          // "relay"
  InterfaceState interface;  // "interface"
  msg::TunnelPeers peers;    // "peers", omitted when empty

  // A file loads whenever its private key is valid: the other parts may still be empty (the
  // controller has not sent them yet), and refusing the file would cost the key.
  base::Error Validate() const;
  static constexpr bool kHoldsSecrets = true;

  friend bool operator==(const State&, const State&) = default;
};

void to_json(base::Json& j, const STUNState& v);
void from_json(const base::Json& j, STUNState& v);
void to_json(base::Json& j, const RelayState& v);
void from_json(const base::Json& j, RelayState& v);
void to_json(base::Json& j, const InterfaceState& v);
void from_json(const base::Json& j, InterfaceState& v);
void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

}  // namespace cv::component::wireguard
