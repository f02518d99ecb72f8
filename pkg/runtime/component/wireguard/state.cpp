#include "pkg/runtime/component/wireguard/state.h"

#include "base/json.h"
#include "base/json_fields.h"

namespace cv::component::wireguard {

base::Error State::Validate() const {
  if (!interface.private_key.Valid()) return base::Error::New("interface.privateKey: no valid key");
  return {};
}

template <class V>
void Fields(V& v, base::RecordOf<STUNState> auto& r) {
  v.Field("serverUrls", r.server_urls);
}

template <class V>
void Fields(V& v, base::RecordOf<RelayState> auto& r) {
  v.Field("topology", r.topology);
  v.OmitEmpty("selectedServers", r.selected_servers);
}

template <class V>
void Fields(V& v, base::RecordOf<InterfaceState> auto& r) {
  v.Field("privateKey", r.private_key);
  v.Optional("publicKeySignature", r.public_key_signature);
  v.Field("address", r.address);
  v.Optional("addressSignature", r.address_signature);
}

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.Field("stun", r.stun);
  v.Field("relay", r.relay);
  v.Field("interface", r.interface);
  v.OmitEmpty("peers", r.peers);
}

CV_DEFINE_JSON(STUNState)
CV_DEFINE_JSON(RelayState)
CV_DEFINE_JSON(InterfaceState)
CV_DEFINE_JSON(State)

}  // namespace cv::component::wireguard
