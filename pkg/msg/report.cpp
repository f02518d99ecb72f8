#include "pkg/msg/report.h"

#include "base/json_fields.h"
#include "pkg/msg/validation.h"

namespace cv::msg {
namespace {

using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<OsReport> auto& r) {
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("arch", r.arch);
}

template <class V>
void Fields(V& v, RecordOf<TunnelInterfaceReport> auto& r) {
  v.OmitEmpty("stunServerUrls", r.stun_server_urls);
  v.Field("address", r.address);
  v.Optional("addressSignature", r.address_signature);
  v.OmitEmpty("domain", r.domain);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.Field("publicKey", r.public_key);
  v.Optional("publicKeySignature", r.public_key_signature);
  v.OmitEmpty("username", r.username);
  v.OmitEmpty("encPassword", r.enc_password);
}

template <class V>
void Fields(V& v, RecordOf<RelayReport> auto& r) {
  v.Field("selectedServers", r.selected_servers);
}

template <class V>
void Fields(V& v, RecordOf<OwnerEncWPAPSK> auto& r) {
  v.Field("publicKey", r.public_key);
  v.Field("encWpaPsk", r.enc_wpa_psk);
}

template <class V>
void Fields(V& v, RecordOf<WlanReport> auto& r) {
  v.template Embed<WlanRequest>(r);
  v.Field("ownerEncWpaPsk", r.owner_enc_wpa_psk);
}

template <class V>
void Fields(V& v, RecordOf<PortMappingReport> auto& r) {
  v.template Embed<PortMappingRequest>(r);
  v.Field("status", r.status);
  v.Optional("publicServiceName", r.public_service_name);
  v.Optional("publicHostname", r.public_hostname);
  v.Optional("publicIp", r.public_ip);
  v.Optional("error", r.error);
}

template <class V>
void Fields(V& v, RecordOf<L4GatewayReport> auto& r) {
  v.Field("portMappings", r.port_mappings);
}

template <class V>
void Fields(V& v, RecordOf<ManifestReport> auto& r) {
  v.Field("id", r.id);
  v.Optional("seals", r.seals);
}

template <class V>
void Fields(V& v, RecordOf<SecurityReport> auto& r) {
  v.Optional("settings", r.settings);
  v.Optional("manifest", r.manifest);
}

template <class V>
void Fields(V& v, RecordOf<IngressReport> auto& r) {
  v.Field("domainName", r.domain_name);
}

template <class V>
void Fields(V& v, RecordOf<AttachedNetworkDNSFacts> auto& r) {
  v.Field("resolvers", r.resolvers);
  v.OmitEmpty("matchDomains", r.match_domains);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.OmitEmpty("reverseZones", r.reverse_zones);
}

template <class V>
void Fields(V& v, RecordOf<AttachedNetworkReported> auto& r) {
  v.OmitEmpty("address", r.address);
  v.Field("ifName", r.if_name);
  v.OmitEmpty("gwMac", r.gw_mac);
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("type", r.type);
  v.Optional("dns", r.dns);
}

template <class V>
void Fields(V& v, RecordOf<ConnectivityReported> auto& r) {
  v.Field("srcTargets", r.src_targets);
  v.Field("dstTargets", r.dst_targets);
}

template <class V>
void Fields(V& v, RecordOf<SpeedTestResult> auto& r) {
  v.Field("date", r.date);
  v.Field("type", r.type);
  v.Field("server", r.server);
  v.Field("duration", r.duration);
  v.Field("throughput", r.throughput);
}

template <class V>
void Fields(V& v, RecordOf<SpeedTestReport> auto& r) {
  v.Field("type", r.type);
  v.Field("server", r.server);
  v.Field("runUntil", r.run_until);
  v.Field("resultCount", r.result_count);
  v.Field("results", r.results);
}

template <class V>
void Fields(V& v, RecordOf<Report> auto& r) {
  v.Optional("os", r.os);
  v.Optional("owner", r.owner);
  v.Optional("tunnelInterface", r.tunnel_interface);
  v.Optional("tunnelPeers", r.tunnel_peers);
  v.Optional("relay", r.relay);
  v.Optional("wlan", r.wlan);
  v.Optional("software", r.software);
  v.Optional("speedTest", r.speed_test);
  v.Optional("debug", r.debug);
  v.Optional("l4Gateway", r.l4_gateway);
  v.Optional("security", r.security);
  v.Optional("ingress", r.ingress);
  v.Optional("attachedNetworks", r.attached_networks);
  v.Optional("connectivity", r.connectivity);
}

}  // namespace

base::Error AttachedNetworkReported::Validate() const {
  return internal::CheckRequired("AttachedNetworkReported", {{"IfName", !if_name.empty()}});
}

CV_DEFINE_JSON(OsReport)
CV_DEFINE_JSON(TunnelInterfaceReport)
CV_DEFINE_JSON(RelayReport)
CV_DEFINE_JSON(OwnerEncWPAPSK)
CV_DEFINE_JSON(WlanReport)
CV_DEFINE_JSON(PortMappingReport)
CV_DEFINE_JSON(L4GatewayReport)
CV_DEFINE_JSON(ManifestReport)
CV_DEFINE_JSON(SecurityReport)
CV_DEFINE_JSON(IngressReport)
CV_DEFINE_JSON(AttachedNetworkDNSFacts)
CV_DEFINE_JSON(AttachedNetworkReported)
CV_DEFINE_JSON(ConnectivityReported)
CV_DEFINE_JSON(SpeedTestResult)
CV_DEFINE_JSON(SpeedTestReport)
CV_DEFINE_JSON(Report)

}  // namespace cv::msg
