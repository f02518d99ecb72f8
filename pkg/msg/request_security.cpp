#include "pkg/msg/request_security.h"

#include "base/json_fields.h"

namespace cv::msg {
namespace {

using base::Json;
using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<SecurityConfig> auto& r) {
  v.Field("requiresManifestSignature", r.requires_manifest_signature);
}

template <class V>
void Fields(V& v, RecordOf<Seal> auto& r) {
  v.Field("version", r.version);
  v.Field("hash", r.hash);
  v.Optional("signature", r.signature);
}

template <class V>
void Fields(V& v, RecordOf<SecuritySettings> auto& r) {
  v.Field("config", r.config);
  v.Optional("seals", r.seals);
}

template <class V>
void Fields(V& v, RecordOf<ManifestService> auto& r) {
  v.Optional("id", r.id);
  v.Field("protocol", r.protocol);
  v.Field("port", r.port);
}

template <class V>
void Fields(V& v, RecordOf<ManifestUser> auto& r) {
  v.Field("email", r.email);
  v.Field("origin", r.origin);
  v.Optional("passwordHash", r.password_hash);
  v.Optional("mobile", r.mobile);
  v.Optional("role", r.role);
  v.Optional("inGroupIds", r.in_group_ids);
}

template <class V>
void Fields(V& v, RecordOf<ManifestGroup> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("origin", r.origin);
  v.Optional("inGroupIds", r.in_group_ids);
  v.Optional("include", r.include);
  v.Optional("exclude", r.exclude);
}

template <class V>
void Fields(V& v, RecordOf<ManifestTag> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("origin", r.origin);
  v.Optional("withTagIds", r.with_tag_ids);
  v.Optional("include", r.include);
  v.Optional("exclude", r.exclude);
}

template <class V>
void Fields(V& v, RecordOf<ManifestZone> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("origin", r.origin);
  v.Optional("inZoneIds", r.in_zone_ids);
  v.Optional("include", r.include);
  v.Optional("exclude", r.exclude);
}

template <class V>
void Fields(V& v, RecordOf<ManifestNode> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("origin", r.origin);
  v.Field("address", r.address);
  v.Optional("isSelf", r.is_self);
  v.Optional("isIngress", r.is_ingress);
  v.Optional("isEgress", r.is_egress);
  v.Optional("isRouter", r.is_router);
  v.Optional("platform", r.platform);
  v.Optional("os", r.os);
  v.Optional("arch", r.arch);
  v.Optional("version", r.version);
  v.Optional("ownerEmail", r.owner_email);
  v.Optional("withTagIds", r.with_tag_ids);
  v.Optional("networkIds", r.network_ids);
}

template <class V>
void Fields(V& v, RecordOf<ManifestNetwork> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.OmitEmpty("address", r.address);
  v.OmitEmpty("addresses", r.addresses);
  v.Optional("type", r.type);
  v.Field("origin", r.origin);
  v.Optional("reachableViaIds", r.reachable_via_ids);
  v.Optional("reachableViaInclude", r.reachable_via_include);
  v.Optional("reachableViaExclude", r.reachable_via_exclude);
  v.Optional("services", r.services);
  v.Optional("inZoneIds", r.in_zone_ids);
}

template <class V>
void Fields(V& v, RecordOf<ManifestSubject> auto& r) {
  v.Field("type", r.type);
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Optional("services", r.services);
}

template <class V>
void Fields(V& v, RecordOf<ManifestPolicy> auto& r) {
  v.Field("id", r.id);
  v.Field("origin", r.origin);
  v.Field("src", r.src);
  v.Field("dst", r.dst);
  v.Optional("sourceNetworkMode", r.source_network_mode);
  v.Optional("connectivityClass", r.connectivity_class);
  v.Optional("isBidirectional", r.is_bidirectional);
  v.Optional("isEnabled", r.is_enabled);
  v.Optional("validFromDate", r.valid_from_date);
  v.Optional("validUntilDate", r.valid_until_date);
}

template <class V>
void Fields(V& v, RecordOf<ManifestRequest> auto& r) {
  v.Field("id", r.id);
  v.Optional("users", r.users);
  v.Optional("groups", r.groups);
  v.Optional("nodes", r.nodes);
  v.Optional("tags", r.tags);
  v.Optional("networks", r.networks);
  v.Optional("zones", r.zones);
  v.Optional("policies", r.policies);
  v.Optional("seals", r.seals);
}

template <class V>
void Fields(V& v, RecordOf<SecurityRequest> auto& r) {
  v.Optional("settings", r.settings);
  v.Optional("manifest", r.manifest);
}

}  // namespace

CV_DEFINE_JSON(SecurityConfig)
CV_DEFINE_JSON(Seal)
CV_DEFINE_JSON(SecuritySettings)
CV_DEFINE_JSON(ManifestService)
CV_DEFINE_JSON(ManifestUser)
CV_DEFINE_JSON(ManifestGroup)
CV_DEFINE_JSON(ManifestTag)
CV_DEFINE_JSON(ManifestZone)
CV_DEFINE_JSON(ManifestNode)
CV_DEFINE_JSON(ManifestNetwork)
CV_DEFINE_JSON(ManifestSubject)
CV_DEFINE_JSON(ManifestPolicy)
CV_DEFINE_JSON(ManifestRequest)
CV_DEFINE_JSON(SecurityRequest)

}  // namespace cv::msg
