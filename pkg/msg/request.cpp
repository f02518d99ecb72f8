#include "pkg/msg/request.h"

#include "base/json_fields.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "pkg/msg/validation.h"

namespace cv::msg {
namespace {

using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<OwnerRequest> auto& r) {
  v.Field("email", r.email);
  v.Field("publicKeys", r.public_keys);
}

template <class V>
void Fields(V& v, RecordOf<TunnelInterfaceRequest> auto& r) {
  v.Field("stunServerUrls", r.stun_server_urls);
  v.Field("address", r.address);
  v.OmitEmpty("domain", r.domain);
  v.OmitEmpty("searchDomains", r.search_domains);
}

template <class V>
void Fields(V& v, RecordOf<RelayServer> auto& r) {
  v.Field("hostname", r.hostname);
  v.OmitEmpty("ipv4", r.ipv4);
  v.OmitEmpty("ipv6", r.ipv6);
}

template <class V>
void Fields(V& v, RecordOf<TunnelPeer> auto& r) {
  v.Field("serial", r.serial);
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("isUp", r.is_up);
  v.Field("publicKey", r.public_key);
  v.Field("publicKeySignature", r.public_key_signature);
  v.OmitEmpty("username", r.username);
  v.OmitEmpty("encPassword", r.enc_password);
  v.Field("allowedIps", r.allowed_ips);
  v.OmitEmpty("relayServers", r.relay_servers);
  v.Field("persistentKeepalive", r.persistent_keepalive);
}

template <class V>
void Fields(V& v, RecordOf<RelayZone> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("servers", r.servers);
}

template <class V>
void Fields(V& v, RecordOf<RelayRegion> auto& r) {
  v.Field("id", r.id);
  v.Field("providerId", r.provider_id);
  v.Field("name", r.name);
  v.Field("zones", r.zones);
}

template <class V>
void Fields(V& v, RecordOf<RelayTopology> auto& r) {
  v.Field("regions", r.regions);
}

template <class V>
void Fields(V& v, RecordOf<RelayRequest> auto& r) {
  v.Field("topology", r.topology);
}

template <class V>
void Fields(V& v, RecordOf<DNSResolver> auto& r) {
  v.Field("address", r.address);
  v.OmitEmpty("port", r.port);
  v.OmitEmpty("transports", r.transports);
  v.OmitEmpty("source", r.source);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.OmitEmpty("priority", r.priority);
}

template <class V>
void Fields(V& v, RecordOf<DNSFactNode> auto& r) {
  v.Field("serial", r.serial);
}

template <class V>
void Fields(V& v, RecordOf<DNSFactNetwork> auto& r) {
  v.Field("id", r.id);
}

template <class V>
void Fields(V& v, RecordOf<DNSFactRequested> auto& r) {
  v.Field("node", r.node);
  v.Field("network", r.network);
  v.Field("resolvers", r.resolvers);
  v.OmitEmpty("matchDomains", r.match_domains);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.OmitEmpty("reverseZones", r.reverse_zones);
}

template <class V>
void Fields(V& v, RecordOf<DNSFactsRequested> auto& r) {
  v.Field("generation", r.generation);
  v.Field("facts", r.facts);
}

template <class V>
void Fields(V& v, RecordOf<WlanRequest> auto& r) {
  v.Field("ssid", r.ssid);
  v.Field("countryCode", r.country_code);
  v.Field("encWpaPsk", r.enc_wpa_psk);
  v.OmitEmpty("activationMode", r.activation_mode);
}

template <class V>
void Fields(V& v, RecordOf<Image> auto& r) {
  v.Field("program", r.program);
  v.Field("image", r.image);
  v.Field("version", r.version);
}

template <class V>
void Fields(V& v, RecordOf<SoftwareRequest> auto& r) {
  v.Field("registry", r.registry);
  v.Field("username", r.username);
  v.Field("password", r.password);
  v.Field("images", r.images);
}

template <class V>
void Fields(V& v, RecordOf<SpeedTestRequest> auto& r) {
  v.Field("type", r.type);
  v.Field("server", r.server);
  v.Field("runUntil", r.run_until);
  v.Field("resultCount", r.result_count);
}

template <class V>
void Fields(V& v, RecordOf<DebugRequest> auto& r) {
  v.Field("preventDirectLink", r.prevent_direct_link);
}

template <class V>
void Fields(V& v, RecordOf<PortMappingRequest> auto& r) {
  v.Field("id", r.id);
  v.Field("nodeName", r.node_name);
  v.Field("nodeSerial", r.node_serial);
  v.Field("serviceName", r.service_name);
  v.Field("activate", r.activate);
  v.Field("protocol", r.protocol);
  v.Field("privateIp", r.private_ip);
  v.Field("privatePort", r.private_port);
  v.Field("publicPort", r.public_port);
  v.Field("signature", r.signature);
}

template <class V>
void Fields(V& v, RecordOf<L4GatewayRequest> auto& r) {
  v.Field("portMappings", r.port_mappings);
}

template <class V>
void Fields(V& v, RecordOf<IngressRequest> auto& r) {
  v.Field("domainName", r.domain_name);
}

template <class V>
void Fields(V& v, RecordOf<ActiveTarget> auto& r) {
  v.Field("srcNodeId", r.src_node_id);
  v.Field("dstNodeId", r.dst_node_id);
  v.Field("targetId", r.target_id);
}

template <class V>
void Fields(V& v, RecordOf<ConnectivityRequested> auto& r) {
  v.Field("dstTargets", r.dst_targets);
}

template <class V>
void Fields(V& v, RecordOf<Request> auto& r) {
  v.Optional("owner", r.owner);
  v.Optional("tunnelInterface", r.tunnel_interface);
  v.Optional("tunnelPeers", r.tunnel_peers);
  v.Optional("dns", r.dns);
  v.Optional("relay", r.relay);
  v.Optional("wlan", r.wlan);
  v.Optional("software", r.software);
  v.Optional("speedTest", r.speed_test);
  v.Optional("debug", r.debug);
  v.Optional("l4Gateway", r.l4_gateway);
  v.Optional("security", r.security);
  v.Optional("ingress", r.ingress);
  v.Optional("connectivity", r.connectivity);
}

// The serial of a peer document, as far as it has one.
std::string SerialOf(const base::Json& peer) {
  auto it = peer.find("serial");
  return it != peer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<TunnelPeer> TunnelPeers::Find(std::string_view serial) const {
  for (const TunnelPeer& peer : *this) {
    if (peer.serial == serial) return peer;
  }
  return std::nullopt;
}

base::Error TunnelPeer::Validate() const {
  return internal::CheckRequired("TunnelPeer",
                                 {{"Serial", !serial.empty()},
                                  {"PublicKey", public_key.Valid()},
                                  {"PublicKeySignature", public_key_signature.Valid()},
                                  {"AllowedIPs", allowed_ips.has_value()},
                                  {"PersistentKeepalive", persistent_keepalive != 0}});
}

void to_json(base::Json& j, const TunnelPeers& v) {
  j = base::Json::array();
  for (const TunnelPeer& peer : v) j.push_back(peer);
}

// A peer whose public key does not decode could never pass its signature check: it is left out
// with a warning, and the rest of the document still applies.
void from_json(const base::Json& j, TunnelPeers& v) {
  std::vector<TunnelPeer>& peers = v;
  base::ReadJsonList(j, peers, [](const base::Json& peer, const base::JsonFieldError& err) {
    if (err.path() != "publicKey") return false;
    logging::NewLogger("Uplink").Warnf("Dropping tunnel peer {}: {}", base::Quote(SerialOf(peer)),
                                       err.what());
    return true;
  });
}

CV_DEFINE_JSON(OwnerRequest)
CV_DEFINE_JSON(TunnelInterfaceRequest)
CV_DEFINE_JSON(RelayServer)
CV_DEFINE_JSON(TunnelPeer)
CV_DEFINE_JSON(RelayZone)
CV_DEFINE_JSON(RelayRegion)
CV_DEFINE_JSON(RelayTopology)
CV_DEFINE_JSON(RelayRequest)
CV_DEFINE_JSON(DNSResolver)
CV_DEFINE_JSON(DNSFactNode)
CV_DEFINE_JSON(DNSFactNetwork)
CV_DEFINE_JSON(DNSFactRequested)
CV_DEFINE_JSON(DNSFactsRequested)
CV_DEFINE_JSON(WlanRequest)
CV_DEFINE_JSON(Image)
CV_DEFINE_JSON(SoftwareRequest)
CV_DEFINE_JSON(SpeedTestRequest)
CV_DEFINE_JSON(DebugRequest)
CV_DEFINE_JSON(PortMappingRequest)
CV_DEFINE_JSON(L4GatewayRequest)
CV_DEFINE_JSON(IngressRequest)
CV_DEFINE_JSON(ActiveTarget)
CV_DEFINE_JSON(ConnectivityRequested)
CV_DEFINE_JSON(Request)

}  // namespace cv::msg
