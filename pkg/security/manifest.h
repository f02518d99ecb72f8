// Manifest: the organisation's security manifest as imported from the controller's request:
// every entity with its indexes and links, the policies split by activity at import time, the
// seals, and when activity changes next. A manifest is built by one import on one thread and
// never changed afterwards; once published it is shared read-only (std::shared_ptr<const
// Manifest>) and nothing locks it. Its fields are read through const accessors; only a
// ManifestBuilder (manifest_builder.h) writes them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/entity.h"
#include "pkg/security/group.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/policies.h"
#include "pkg/security/seals.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {

// The evaluated dynamic memberships (membership_graph.h); built and hung on the manifest after
// import by BuildDynamicMembershipGraph, which also rejects cyclic hierarchies and invalid
// selectors.
class DynamicMembershipGraph;

class Manifest {
 public:
  Manifest() : store_(std::make_shared<EntityStore>()) {}

  // The manifest's state, which only a ManifestBuilder writes.
  struct Fields {
    std::string id;
    std::vector<User*> users;
    RecordsByID<User> users_by_email;
    std::vector<Group*> groups;
    RecordsByID<Group> groups_by_id;
    std::vector<Node*> nodes;
    RecordsByID<Node> nodes_by_id;
    Node* this_node = nullptr;
    std::vector<Node*> ingress_nodes;
    std::vector<Tag*> tags;
    RecordsByID<Tag> tags_by_id;
    std::vector<Network*> networks;
    RecordsByID<Network> networks_by_id;
    std::vector<Zone*> zones;
    RecordsByID<Zone> zones_by_id;
    std::shared_ptr<const security::DynamicMembershipGraph> dynamic_membership_graph;
    security::Policies policies;
    security::Policies active_policies;
    security::Policies inactive_policies;
    security::Seals seals;
    base::Time next_activity_change_time;  // the zero time: no change ahead
  };

  // The manifest's id, its entities listed in request order and indexed (users by e-mail, the
  // others by id; a repeated id's later record is the one indexed), the node of this agent
  // (null: none) and the ingress nodes.
  const std::string& id() const { return fields_.id; }
  const std::vector<User*>& users() const { return fields_.users; }
  const RecordsByID<User>& users_by_email() const { return fields_.users_by_email; }
  const std::vector<Group*>& groups() const { return fields_.groups; }
  const RecordsByID<Group>& groups_by_id() const { return fields_.groups_by_id; }
  const std::vector<Node*>& nodes() const { return fields_.nodes; }
  const RecordsByID<Node>& nodes_by_id() const { return fields_.nodes_by_id; }
  Node* this_node() const { return fields_.this_node; }
  const std::vector<Node*>& ingress_nodes() const { return fields_.ingress_nodes; }
  const std::vector<Tag*>& tags() const { return fields_.tags; }
  const RecordsByID<Tag>& tags_by_id() const { return fields_.tags_by_id; }
  const std::vector<Network*>& networks() const { return fields_.networks; }
  const RecordsByID<Network>& networks_by_id() const { return fields_.networks_by_id; }
  const std::vector<Zone*>& zones() const { return fields_.zones; }
  const RecordsByID<Zone>& zones_by_id() const { return fields_.zones_by_id; }
  // Null until BuildDynamicMembershipGraph succeeds.
  const std::shared_ptr<const security::DynamicMembershipGraph>& dynamic_membership_graph() const {
    return fields_.dynamic_membership_graph;
  }
  // Every policy in manifest order, and those active and inactive at the import's time.
  const security::Policies& policies() const { return fields_.policies; }
  const security::Policies& active_policies() const { return fields_.active_policies; }
  const security::Policies& inactive_policies() const { return fields_.inactive_policies; }
  const security::Seals& seals() const { return fields_.seals; }
  // The zero time: no change ahead.
  base::Time next_activity_change_time() const { return fields_.next_activity_change_time; }

  // The canonical object: one member per non-empty kind, users by e-mail, the other entities by
  // name and the policies in SortForManifest order. Leaves the manifest untouched.
  base::Json SecurityObject() const;
  // The RFC 8785 text of SecurityObject.
  base::Result<std::string> ComputeFingerprint() const;
  // HashString of the fingerprint.
  base::Result<std::string> ComputeHash() const;
  // Replaces the seals by one version-3 seal over the fingerprint; unchanged on failure.
  base::Error Seal(const cryptography::OrganizationCipher& cipher);
  base::Error Seal(const cryptography::OrganizationCipher& cipher, std::int64_t version);
  // Checks the first version-3 seal: present, signed, its hash the manifest's, then the
  // signature over the fingerprint.
  base::Error VerifySeal(const cryptography::OrganizationCipher& cipher) const;
  base::Error VerifySeal(std::int64_t version,
                         const cryptography::OrganizationCipher& cipher) const;

  // Builds the dynamic membership graph (NewDynamicMembershipGraph) and hangs it on the
  // manifest; on failure the manifest is left without a graph and the error is returned.
  base::Error BuildDynamicMembershipGraph();
  // Whether some group, tag or zone has an Include or Exclude selector, or some network a
  // reachable_via_include or reachable_via_exclude selector.
  bool HasDynamicMembershipSelectors() const;

  // The manifest in request form; importing it, at any time, gives the same canonical hash and
  // the same seals.
  msg::ManifestRequest ExportRequest() const;
  msg::ManifestReport ExportReport() const;
  // "Manifest:\n", every entity's dump kind after kind, then one line per policy.
  std::string Dump() const;
  // Whether other is present and its active policies are equal to these, position by position.
  bool HasSameActivePolicies(const Manifest* other) const;
  // When to import the stored request again: at next_activity_change_time (at most cap ahead when
  // cap is positive), else every cap while some policy is time-bounded; nullopt when no recheck
  // is needed.
  std::optional<base::Duration> NextActivityRecheckDelay(base::Time now, base::Duration cap) const;

 private:
  friend class ManifestBuilder;

  Fields fields_;
  // Owns the records, shared by every copy of this manifest.
  std::shared_ptr<EntityStore> store_;
};

}  // namespace cv::security
