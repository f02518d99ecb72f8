// The "security" section of the controller's Request: the security settings with their seals,
// and the wire form of the security manifest (users, groups, nodes, tags, networks, zones,
// policies). The records only carry the manifest; the security component verifies and imports it.
// JSON conventions: pkg/msg/conventions.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "pkg/cryptography/keys.h"
#include "pkg/msg/conventions.h"

namespace cv::msg {

struct SecurityConfig {
  bool requires_manifest_signature = false;  // "requiresManifestSignature"

  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct Seal {
  std::int64_t version = 0;                          // "version"
  std::string hash;                                  // "hash"
  std::optional<cryptography::Signature> signature;  // "signature"

  friend bool operator==(const Seal&, const Seal&) = default;
};

struct SecuritySettings {
  SecurityConfig config;                   // "config"
  std::optional<std::vector<Seal>> seals;  // "seals"

  friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
};

// A selector of dynamic memberships: text keys, values of any JSON kind, kept uninterpreted.
// Written with its keys sorted.
using ManifestSelector = std::map<std::string, base::Json>;

struct ManifestService {
  std::optional<std::string> id;  // "id"
  std::string protocol;           // "protocol"
  std::int64_t port = 0;          // "port"

  friend bool operator==(const ManifestService&, const ManifestService&) = default;
};

struct ManifestUser {
  std::string email;                                     // "email"
  std::string origin;                                    // "origin"
  std::optional<std::string> password_hash;              // "passwordHash"
  std::optional<std::string> mobile;                     // "mobile"
  std::optional<std::string> role;                       // "role"
  std::optional<std::vector<std::string>> in_group_ids;  // "inGroupIds"

  friend bool operator==(const ManifestUser&, const ManifestUser&) = default;
};

struct ManifestGroup {
  std::string id;                                        // "id"
  std::string name;                                      // "name"
  std::string origin;                                    // "origin"
  std::optional<std::vector<std::string>> in_group_ids;  // "inGroupIds"
  std::optional<std::vector<ManifestSelector>> include;  // "include"
  std::optional<std::vector<ManifestSelector>> exclude;  // "exclude"

  friend bool operator==(const ManifestGroup&, const ManifestGroup&) = default;
};

struct ManifestTag {
  std::string id;                                        // "id"
  std::string name;                                      // "name"
  std::string origin;                                    // "origin"
  std::optional<std::vector<std::string>> with_tag_ids;  // "withTagIds"
  std::optional<std::vector<ManifestSelector>> include;  // "include"
  std::optional<std::vector<ManifestSelector>> exclude;  // "exclude"

  friend bool operator==(const ManifestTag&, const ManifestTag&) = default;
};

struct ManifestZone {
  std::string id;                                        // "id"
  std::string name;                                      // "name"
  std::string origin;                                    // "origin"
  std::optional<std::vector<std::string>> in_zone_ids;   // "inZoneIds"
  std::optional<std::vector<ManifestSelector>> include;  // "include"
  std::optional<std::vector<ManifestSelector>> exclude;  // "exclude"

  friend bool operator==(const ManifestZone&, const ManifestZone&) = default;
};

struct ManifestNode {
  std::string id;                                        // "id"
  std::string name;                                      // "name"
  std::string origin;                                    // "origin"
  std::string address;                                   // "address"
  std::optional<bool> is_self;                           // "isSelf"
  std::optional<bool> is_ingress;                        // "isIngress"
  std::optional<bool> is_egress;                         // "isEgress"
  std::optional<bool> is_router;                         // "isRouter"
  std::optional<std::string> platform;                   // "platform"
  std::optional<std::string> os;                         // "os"
  std::optional<std::string> arch;                       // "arch"
  std::optional<std::string> version;                    // "version"
  std::optional<std::string> owner_email;                // "ownerEmail"
  std::optional<std::vector<std::string>> with_tag_ids;  // "withTagIds"
  std::optional<std::vector<std::string>> network_ids;   // "networkIds"

  friend bool operator==(const ManifestNode&, const ManifestNode&) = default;
};

struct ManifestNetwork {
  std::string id;                                             // "id"
  std::string name;                                           // "name"
  std::string address;                                        // "address", omitted when empty
  std::vector<std::string> addresses;                         // "addresses", omitted when empty
  std::optional<std::string> type;                            // "type"
  std::string origin;                                         // "origin"
  std::optional<std::vector<std::string>> reachable_via_ids;  // "reachableViaIds"
  std::optional<std::vector<ManifestSelector>> reachable_via_include;  // "reachableViaInclude"
  std::optional<std::vector<ManifestSelector>> reachable_via_exclude;  // "reachableViaExclude"
  std::optional<std::vector<ManifestService>> services;                // "services"
  std::optional<std::vector<std::string>> in_zone_ids;                 // "inZoneIds"

  friend bool operator==(const ManifestNetwork&, const ManifestNetwork&) = default;
};

struct ManifestSubject {
  std::string type;                                      // "type"
  std::string id;                                        // "id"
  std::string name;                                      // "name"
  std::optional<std::vector<ManifestService>> services;  // "services"

  friend bool operator==(const ManifestSubject&, const ManifestSubject&) = default;
};

struct ManifestPolicy {
  std::string id;                                  // "id"
  std::string origin;                              // "origin"
  ManifestSubject src;                             // "src"
  ManifestSubject dst;                             // "dst"
  std::optional<std::string> source_network_mode;  // "sourceNetworkMode"
  std::optional<std::string> connectivity_class;   // "connectivityClass"
  std::optional<bool> is_bidirectional;            // "isBidirectional"
  std::optional<bool> is_enabled;                  // "isEnabled"
  std::optional<base::Time> valid_from_date;       // "validFromDate"
  std::optional<base::Time> valid_until_date;      // "validUntilDate"

  friend bool operator==(const ManifestPolicy&, const ManifestPolicy&) = default;
};

// The security manifest as the controller sends it. Every list is optional: a missing list and
// an empty one differ.
struct ManifestRequest {
  std::string id;                                        // "id"
  std::optional<std::vector<ManifestUser>> users;        // "users"
  std::optional<std::vector<ManifestGroup>> groups;      // "groups"
  std::optional<std::vector<ManifestNode>> nodes;        // "nodes"
  std::optional<std::vector<ManifestTag>> tags;          // "tags"
  std::optional<std::vector<ManifestNetwork>> networks;  // "networks"
  std::optional<std::vector<ManifestZone>> zones;        // "zones"
  std::optional<std::vector<ManifestPolicy>> policies;   // "policies"
  std::optional<std::vector<Seal>> seals;                // "seals"

  friend bool operator==(const ManifestRequest&, const ManifestRequest&) = default;
};

struct SecurityRequest {
  std::optional<SecuritySettings> settings;  // "settings"
  std::optional<ManifestRequest> manifest;   // "manifest"

  friend bool operator==(const SecurityRequest&, const SecurityRequest&) = default;
};

void to_json(base::Json& j, const SecurityConfig& v);
void from_json(const base::Json& j, SecurityConfig& v);
void to_json(base::Json& j, const Seal& v);
void from_json(const base::Json& j, Seal& v);
void to_json(base::Json& j, const SecuritySettings& v);
void from_json(const base::Json& j, SecuritySettings& v);
void to_json(base::Json& j, const ManifestService& v);
void from_json(const base::Json& j, ManifestService& v);
void to_json(base::Json& j, const ManifestUser& v);
void from_json(const base::Json& j, ManifestUser& v);
void to_json(base::Json& j, const ManifestGroup& v);
void from_json(const base::Json& j, ManifestGroup& v);
void to_json(base::Json& j, const ManifestTag& v);
void from_json(const base::Json& j, ManifestTag& v);
void to_json(base::Json& j, const ManifestZone& v);
void from_json(const base::Json& j, ManifestZone& v);
void to_json(base::Json& j, const ManifestNode& v);
void from_json(const base::Json& j, ManifestNode& v);
void to_json(base::Json& j, const ManifestNetwork& v);
void from_json(const base::Json& j, ManifestNetwork& v);
void to_json(base::Json& j, const ManifestSubject& v);
void from_json(const base::Json& j, ManifestSubject& v);
void to_json(base::Json& j, const ManifestPolicy& v);
void from_json(const base::Json& j, ManifestPolicy& v);
void to_json(base::Json& j, const ManifestRequest& v);
void from_json(const base::Json& j, ManifestRequest& v);
void to_json(base::Json& j, const SecurityRequest& v);
void from_json(const base::Json& j, SecurityRequest& v);

}  // namespace cv::msg
