// The two ends of an effective-state build: the peer facts made from the peer observation store
// and the verified manifest before it, and the pieces of the resolved snapshot assembled from
// the finished builder (EffectiveBuilder::BuildResolvedSnapshot) after it. Pure functions on
// the connectivity component's loop; problems become diagnostics.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "pkg/connectivity/policy.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/connectivity/peer_table.h"
#include "pkg/runtime/component/connectivity/policy_index.h"
#include "pkg/runtime/runshared/services/peer_observations.h"
#include "pkg/security/manifest.h"

namespace cv::component::connectivity {

using ::cv::connectivity::Diagnostic;
using ::cv::connectivity::ResolvedPeer;
using ::cv::connectivity::ResolvedPolicyRoute;

struct PeerFacts {
  std::vector<ResolvedPeer> peers;  // ascending by node id
  std::vector<Diagnostic> diagnostics;
};

// One peer for every manifest node other than the local one (absent manifest: none), filled
// from its observation; "invalid_peer_address" for a node address that does not parse and
// "unverified_peer_observation" for an observation of a node the manifest does not list.
// storage: peers whose memory the list is written over, content dropped (the peers of the
// snapshot the service released).
PeerFacts ResolvePeerFacts(const ::cv::security::Manifest* manifest, std::string_view local_node_id,
                           const runshared::PeerObservationSnapshot& observations,
                           std::vector<ResolvedPeer> storage = {});

// The address of "addr/bits" or of a bare address; fails with `invalid address "x": ...`.
base::Result<base::Addr> ParsePeerAddress(std::string_view text);

// Ids trimmed, blank ids dropped, requirements cleared, one peer per id (the later wins),
// ascending by node id.
std::vector<ResolvedPeer> NormalizeResolvedPeers(std::vector<ResolvedPeer> peers);

// "ready", "inactive" or "waitingForPeer" for a route (its availability and active as the
// build left them) that is desired or not and ends here (its next hop blank or the local node)
// or not. hop_peer: the summary of the listed peer of the route's next hop, or null; looked at
// only for a desired route that does not end here.
std::string_view ResolvedOperationalState(const PeerTable::Summary* hop_peer, bool ends_here,
                                          RouteAvailabilityWord availability, bool active,
                                          bool desired);

// Every peer's requirement: required by position in peers (whose requirements are cleared, as
// NormalizeResolvedPeers leaves them), and from the desired routes at unlisted_routes, whose next
// hop is no listed peer, such a hop added as a peer with link state "unknown". peers ascending by
// node id, one per id; the result too.
std::vector<ResolvedPeer> ApplyResolvedPeerRequirements(
    std::vector<ResolvedPeer> peers, std::span<const ::cv::connectivity::PeerRequirement> required,
    std::span<const ResolvedPolicyRoute> routes, std::span<const std::size_t> unlisted_routes);

// One entry per trimmed network id, its intent from the candidates' permanent effect and their
// desired routes, its type the byte-wise smallest non-empty one; ascending by network id.
std::vector<::cv::connectivity::ResolvedLocalNetwork> ResolveLocalNetworks(
    std::span<const ::cv::connectivity::LocalNetworkCandidate> candidates,
    std::span<const ResolvedPolicyRoute> routes);

}  // namespace cv::component::connectivity
