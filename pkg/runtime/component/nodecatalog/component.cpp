#include "pkg/runtime/component/nodecatalog/component.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::nodecatalog {

using runshared::NodeCatalogEntry;
using runshared::NodeCatalogIdentity;

std::map<std::string, NodeCatalogIdentity> NormalizeNodeCatalogIdentities(
    const std::vector<NodeCatalogIdentity>& identities) {
  std::map<std::string, NodeCatalogIdentity> by_id;
  for (const NodeCatalogIdentity& identity : identities) {
    NodeCatalogIdentity normalized{std::string(base::TrimSpace(identity.node_id)),
                                   std::string(base::TrimSpace(identity.name)),
                                   NormalizeAddress(identity.address), identity.is_self};
    if (normalized.node_id.empty()) continue;
    std::string id = normalized.node_id;
    by_id.insert_or_assign(std::move(id), std::move(normalized));
  }
  return by_id;
}

Component::Component(std::shared_ptr<runshared::Context> context)
    : ComponentBase(std::move(context), "NodeCatalog", "Nodes", nodecatalog::State{}) {}

base::Error Component::Setup() {
  const nodecatalog::State loaded = LoadState().Clone();
  {
    base::MutexLock lock(mu_);
    favorite_node_ids_.clear();
    if (loaded.favorite_node_ids) {
      favorite_node_ids_.insert(loaded.favorite_node_ids->begin(), loaded.favorite_node_ids->end());
    }
    domain_ = loaded.domain;
  }
  context().node_catalog.Fill(shared_from_this());
  return {};
}

void Component::Cleanup() {
  context().node_catalog.ClearIfMine(shared_from_this());
  base::MutexLock lock(mu_);
  subscribers_.Close();
}

void Component::Reset() {
  base::MutexLock lock(mu_);
  identity_by_id_.clear();
  favorite_node_ids_.clear();
  domain_ = std::string(kDefaultDomain);
  dirty_ = false;  // the framework has deleted the file
  RebuildAndNotifyLocked();
}

void Component::GetReport(msg::Report& report) {
  base::ReaderLock lock(mu_);
  if (!report.tunnel_interface) report.tunnel_interface.emplace();
  report.tunnel_interface->domain = domain_;
}

void Component::Update(const msg::Request& request) {
  if (!request.tunnel_interface) return;
  const std::string domain = NormalizeDomain(request.tunnel_interface->domain);
  base::MutexLock lock(mu_);
  if (domain == domain_) return;
  domain_ = domain;
  PersistStateLocked();
  RebuildAndNotifyLocked();
}

void Component::ReplaceManifestInventory(const std::vector<NodeCatalogIdentity>& identities) {
  auto by_id = NormalizeNodeCatalogIdentities(identities);
  base::MutexLock lock(mu_);
  identity_by_id_ = std::move(by_id);
  RebuildAndNotifyLocked();
}

base::Error Component::SetFavorite(const std::string& node_id, bool favorite) {
  const std::string id(base::TrimSpace(node_id));
  {
    base::MutexLock lock(mu_);
    if (!identity_by_id_.contains(id)) {
      return base::Errorf("{}: {}", runshared::ErrNodeCatalogEntryNotFound, id);
    }
    if (favorite_node_ids_.contains(id) == favorite) return {};
    if (favorite) {
      favorite_node_ids_.insert(id);
    } else {
      favorite_node_ids_.erase(id);
    }
    dirty_ = true;
    RebuildAndNotifyLocked();
  }
  std::weak_ptr<Component> weak = weak_from_this();
  Post([weak] {
    if (std::shared_ptr<Component> self = weak.lock()) self->PersistIfDirty();
  });
  return {};
}

runshared::NodeCatalogSnapshot Component::Snapshot() const {
  base::ReaderLock lock(mu_);
  return {generation_, nodes_.value_or(std::vector<NodeCatalogEntry>{})};
}

std::uint64_t Component::Generation() const {
  base::ReaderLock lock(mu_);
  return generation_;
}

std::pair<runshared::NodeCatalogSubscriberID, base::ChanPtr<runshared::NodeCatalogChanged>>
Component::Subscribe(bool initial) {
  base::MutexLock lock(mu_);
  return subscribers_.Subscribe(initial);
}

void Component::Unsubscribe(runshared::NodeCatalogSubscriberID id) {
  base::MutexLock lock(mu_);
  subscribers_.Unsubscribe(id);
}

bool Component::RebuildSnapshotLocked() {
  std::vector<NodeCatalogEntry> entries;
  entries.reserve(identity_by_id_.size());
  // The map is ordered by id, so the entries come sorted.
  for (const auto& [id, identity] : identity_by_id_) {
    entries.push_back({id, identity.name, identity.address, identity.is_self,
                       BuildFQDN(identity.name, domain_), favorite_node_ids_.contains(id)});
  }
  if (nodes_ && *nodes_ == entries) return false;
  ++generation_;
  nodes_ = std::move(entries);
  return true;
}

void Component::NotifySubscribersLocked() {
  const runshared::SignalCounts counts = subscribers_.Signal({});
  std::size_t self = 0;
  std::size_t favorites = 0;
  for (const NodeCatalogEntry& entry : *nodes_) {
    self += entry.is_self ? 1 : 0;
    favorites += entry.is_favorite ? 1 : 0;
  }
  log().Tracef(
      "Published NodeCatalogChanged notification: generation={} nodes={} self={} favorites={} "
      "subscribers={} enqueued={} coalesced={}",
      generation_, nodes_->size(), self, favorites, counts.subscribers, counts.enqueued,
      counts.coalesced);
}

void Component::RebuildAndNotifyLocked() {
  if (RebuildSnapshotLocked()) NotifySubscribersLocked();
}

void Component::PersistIfDirty() {
  base::MutexLock lock(mu_);
  if (dirty_) PersistStateLocked();
}

void Component::PersistStateLocked() {
  dirty_ = false;
  nodecatalog::State state;
  state.favorite_node_ids.emplace(favorite_node_ids_.begin(), favorite_node_ids_.end());
  state.domain = domain_;
  SetState(state.Clone());
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context) {
  return MakeComponent<Component>(std::move(context));
}

}  // namespace cv::component::nodecatalog
