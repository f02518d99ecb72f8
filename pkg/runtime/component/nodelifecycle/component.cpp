#include "pkg/runtime/component/nodelifecycle/component.h"

#include <utility>

#include "base/json.h"
#include "pkg/runtime/runshared/services/initial_event.h"

namespace cv::component::nodelifecycle {

void to_json(base::Json& j, const State&) { j = base::Json::object(); }
void from_json(const base::Json&, State&) {}

Component::Component(std::shared_ptr<runshared::Context> context,
                     runshared::NodeLifecycleOptions options)
    : ComponentBase(std::move(context), "NodeLifecycle", "Nodes", nodelifecycle::State{}),
      options_(std::move(options)) {}

base::Error Component::Setup() {
  std::shared_ptr<runshared::NodeCatalogService> catalog = context().node_catalog.Get();
  if (!catalog) return base::Error::New("node catalog service is unavailable");
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) return base::Error::New("connectivity service is unavailable");

  runshared::InitialEventHandshake handshake;
  auto catalog_sub = handshake.Follow([&](bool initial) { return catalog->Subscribe(initial); },
                                      [catalog](auto id) { catalog->Unsubscribe(id); },
                                      "node catalog subscription closed before initial event");
  if (!catalog_sub.ok()) return catalog_sub.error();
  auto connectivity_sub =
      handshake.Follow([&](bool initial) { return connectivity->Subscribe(initial); },
                       [connectivity](auto id) { connectivity->Unsubscribe(id); },
                       "connectivity subscription closed before initial event");
  if (!connectivity_sub.ok()) return connectivity_sub.error();

  catalog_subscribed_ = true;
  catalog_subscriber_id_ = catalog_sub->id;
  connectivity_subscribed_ = true;
  connectivity_subscriber_id_ = connectivity_sub->id;
  projection_ =
      runshared::NewNodeLifecycleProjection(catalog, connectivity, context().paths, options_);
  // A closed queue delivers nothing more, which ends the listening without a refresh.
  Watch<runshared::NodeCatalogChanged>(catalog_sub->queue,
                                       [this](runshared::NodeCatalogChanged) { Refresh(); });
  Watch<runshared::ConnectivityChangedEvent>(
      connectivity_sub->queue, [this](runshared::ConnectivityChangedEvent) { Refresh(); });
  context().node_lifecycle.Fill(shared_from_this());
  return {};
}

void Component::Cleanup() {
  context().node_lifecycle.ClearIfMine(shared_from_this());
  if (connectivity_subscribed_) {
    if (auto connectivity = context().connectivity.Get()) {
      connectivity->Unsubscribe(connectivity_subscriber_id_);
    }
    connectivity_subscribed_ = false;
  }
  if (catalog_subscribed_) {
    if (auto catalog = context().node_catalog.Get()) catalog->Unsubscribe(catalog_subscriber_id_);
    catalog_subscribed_ = false;
  }
  if (projection_) projection_->Close();
}

void Component::Refresh() {
  if (projection_) projection_->Refresh();
}

std::pair<runshared::Node, bool> Component::Get(const std::string& serial) {
  return projection_->Get(serial);
}

base::Result<runshared::Node> Component::ReplaceSelectedTargets(
    const std::string& serial, const std::vector<connectivity::TargetID>& ids) {
  return projection_->ReplaceSelectedTargets(serial, ids);
}

std::tuple<msg::NullableList<runshared::Node>, runshared::Page, std::string> Component::Search(
    const runshared::NodeLifecycleQuery& query) {
  return projection_->Search(query);
}

runshared::NodeLifecycleSnapshot Component::Snapshot() { return projection_->Snapshot(); }

std::shared_ptr<const runshared::NodeLifecycleSnapshot> Component::SharedSnapshot() {
  return projection_->SharedSnapshot();
}

std::pair<runshared::NodeLifecycleSubscriberID, base::ChanPtr<runshared::NodeLifecycleChanged>>
Component::Subscribe(bool initial) {
  return projection_->Subscribe(initial);
}

void Component::Unsubscribe(runshared::NodeLifecycleSubscriberID id) {
  projection_->Unsubscribe(id);
}

base::Result<runshared::Node> Component::UpdateFavorite(const std::string& serial, bool favorite) {
  return projection_->UpdateFavorite(serial, favorite);
}

void Component::SyncRuntimeState(std::string_view previous, std::string_view state) {
  projection_->SyncRuntimeState(previous, state);
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        runshared::NodeLifecycleOptions options) {
  return MakeComponent<Component>(std::move(context), std::move(options));
}

}  // namespace cv::component::nodelifecycle
