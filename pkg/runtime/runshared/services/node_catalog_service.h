// NodeCatalogService: the nodes of the accepted security manifest with the user's favourites,
// offered by the node catalog component in the Context's NodeCatalog slot. Every method may be
// called from any thread; change notification as in subscriber_set.h (queue of one, closed at
// the owner's cleanup).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace cv::runshared {

// One node of the accepted manifest as the security component hands it over.
struct NodeCatalogIdentity {
  std::string node_id;  // the node serial
  std::string name;
  std::string address;  // the node's overlay address
  bool is_self = false;

  friend bool operator==(const NodeCatalogIdentity&, const NodeCatalogIdentity&) = default;
};

struct NodeCatalogEntry {
  std::string node_id;
  std::string name;
  std::string address;
  bool is_self = false;
  std::string fqdn;  // empty when the name is
  bool is_favorite = false;

  friend bool operator==(const NodeCatalogEntry&, const NodeCatalogEntry&) = default;
};

struct NodeCatalogSnapshot {
  std::uint64_t generation = 0;
  std::vector<NodeCatalogEntry> nodes;  // by node id, ascending byte order, one per id

  NodeCatalogSnapshot Clone() const { return *this; }
};

struct NodeCatalogChanged {};
using NodeCatalogSubscriberID = std::int64_t;

class NodeCatalogService {
 public:
  virtual ~NodeCatalogService() = default;
  virtual void ReplaceManifestInventory(const std::vector<NodeCatalogIdentity>& identities) = 0;
  // ErrNodeCatalogEntryNotFound (wrapped with the id) for a node outside the manifest.
  virtual base::Error SetFavorite(const std::string& node_id, bool favorite) = 0;
  virtual NodeCatalogSnapshot Snapshot() const = 0;
  // The current generation without a copy of the list; implementations override the fallback.
  virtual std::uint64_t Generation() const { return Snapshot().generation; }
  virtual std::pair<NodeCatalogSubscriberID, base::ChanPtr<NodeCatalogChanged>> Subscribe(
      bool initial) = 0;
  virtual void Unsubscribe(NodeCatalogSubscriberID id) = 0;
};

}  // namespace cv::runshared
