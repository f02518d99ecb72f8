// SourceIndex: the resolved policy snapshot with what classifying a query's sender needs, made
// once when the snapshot is set: the first peer of each address and the "net" prefixes of the
// desired routes in the order they are tested. Immutable once made; shared read-only.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/dns/source_key.h"

namespace cv::component::dns {

class SourceIndex {
 public:
  // The empty snapshot.
  SourceIndex();
  explicit SourceIndex(std::shared_ptr<const connectivity::ResolvedPolicySnapshot> snapshot);

  const connectivity::ResolvedPolicySnapshot& snapshot() const { return *snapshot_; }
  const std::shared_ptr<const connectivity::ResolvedPolicySnapshot>& shared() const {
    return snapshot_;
  }

  // First match wins: this node's own address gives ("node", local node id); a peer's address
  // ("node", that peer); an address in a desired route's "net" source prefixes, then in its
  // "net" destination prefixes, route by route ("net", that network); else "any". IPv4-mapped
  // addresses count as IPv4.
  SourceKey Classify(const base::Addr& node_addr, const base::Addr& remote) const;

 private:
  struct AddrHash {
    std::size_t operator()(const base::Addr& a) const;
  };

  std::shared_ptr<const connectivity::ResolvedPolicySnapshot> snapshot_;
  std::string local_node_id_;  // trimmed
  std::unordered_map<base::Addr, std::string, AddrHash> peers_;
  std::vector<std::pair<base::Prefix, std::string>> net_prefixes_;
};

}  // namespace cv::component::dns
