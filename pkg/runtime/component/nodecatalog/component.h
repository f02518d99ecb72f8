// The node catalog component ("NodeCatalog", logger "Nodes"): the nodes of the accepted
// security manifest joined with the user's favourites and the DNS domain of node names, offered
// in the Context's NodeCatalog slot as a generation-numbered snapshot.
//
// Threads: one lock guards the catalog. SetFavorite runs on the caller's thread: it changes the
// catalog and marks the state dirty, and the loop writes the current favourites and domain; a
// reset clears the mark, so no favourite outlives a reset in the file. The framework's state is
// touched only on the loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/nodecatalog/state.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"
#include "pkg/runtime/runshared/services/subscriber_set.h"

namespace cv::component::nodecatalog {

class Component final : public ComponentBase<State>,
                        public runshared::NodeCatalogService,
                        public std::enable_shared_from_this<Component> {
 public:
  explicit Component(std::shared_ptr<runshared::Context> context);

  // Component.
  void Cleanup() override;
  void GetReport(msg::Report& report) override;
  void Reset() override;
  base::Error Setup() override;
  void Update(const msg::Request& request) override;

  // NodeCatalogService.
  void ReplaceManifestInventory(const std::vector<runshared::NodeCatalogIdentity>& ids) override;
  base::Error SetFavorite(const std::string& node_id, bool favorite) override;
  runshared::NodeCatalogSnapshot Snapshot() const override;
  std::uint64_t Generation() const override;
  std::pair<runshared::NodeCatalogSubscriberID, base::ChanPtr<runshared::NodeCatalogChanged>>
  Subscribe(bool initial) override;
  void Unsubscribe(runshared::NodeCatalogSubscriberID id) override;

 private:
  bool RebuildSnapshotLocked() REQUIRES(mu_);
  void NotifySubscribersLocked() REQUIRES(mu_);
  void RebuildAndNotifyLocked() REQUIRES(mu_);
  // Writes the favourites and domain of the moment when a change is pending; on the loop.
  void PersistIfDirty();
  void PersistStateLocked() REQUIRES(mu_);

  mutable base::SharedMutex mu_;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::optional<std::vector<runshared::NodeCatalogEntry>> nodes_
      GUARDED_BY(mu_);  // none before the first build
  std::map<std::string, runshared::NodeCatalogIdentity> identity_by_id_ GUARDED_BY(mu_);
  std::string domain_ GUARDED_BY(mu_){kDefaultDomain};
  std::set<std::string> favorite_node_ids_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;  // favourites changed and not yet written
  runshared::SubscriberSet<runshared::NodeCatalogChanged> subscribers_ GUARDED_BY(mu_){1};
};

// Normalised identities by id: trimmed id and name, normalised address, blank ids dropped, a
// later identity replacing an earlier one of the same id.
std::map<std::string, runshared::NodeCatalogIdentity> NormalizeNodeCatalogIdentities(
    const std::vector<runshared::NodeCatalogIdentity>& identities);

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context);

}  // namespace cv::component::nodecatalog
