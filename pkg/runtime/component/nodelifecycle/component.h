// The node lifecycle component ("NodeLifecycle", logger "Nodes"): hosts the node list of the
// runtime. Its Setup follows the node catalog and the connectivity service, builds the
// projection over them and offers itself in the Context's NodeLifecycle slot; every change of
// either source refreshes the projection on the component's loop. Service calls are forwarded
// to the projection on the caller's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"

namespace cv::component::nodelifecycle {

// No field: nothing is persisted through the framework.
struct State {};
void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

class Component final : public ComponentBase<State>,
                        public runshared::NodeLifecycleService,
                        public runshared::NodeLifecycleRuntimeStateSync,
                        public std::enable_shared_from_this<Component> {
 public:
  // options: the projection's seams; the defaults are the production ones.
  Component(std::shared_ptr<runshared::Context> context, runshared::NodeLifecycleOptions options);

  // Component.
  void Cleanup() override;
  base::Error Setup() override;

  // NodeLifecycleService and NodeLifecycleRuntimeStateSync, forwarded to the projection.
  std::pair<runshared::Node, bool> Get(const std::string& serial) override;
  base::Result<runshared::Node> ReplaceSelectedTargets(
      const std::string& serial, const std::vector<connectivity::TargetID>& ids) override;
  std::tuple<msg::NullableList<runshared::Node>, runshared::Page, std::string> Search(
      const runshared::NodeLifecycleQuery& query) override;
  runshared::NodeLifecycleSnapshot Snapshot() override;
  std::shared_ptr<const runshared::NodeLifecycleSnapshot> SharedSnapshot() override;
  std::pair<runshared::NodeLifecycleSubscriberID, base::ChanPtr<runshared::NodeLifecycleChanged>>
  Subscribe(bool initial) override;
  void Unsubscribe(runshared::NodeLifecycleSubscriberID id) override;
  base::Result<runshared::Node> UpdateFavorite(const std::string& serial, bool favorite) override;
  void SyncRuntimeState(std::string_view previous, std::string_view state) override;

 private:
  void Refresh();

  const runshared::NodeLifecycleOptions options_;
  // Written on the loop in Setup and Cleanup only; the service calls come after Setup.
  std::shared_ptr<runshared::NodeLifecycleProjection> projection_;
  bool catalog_subscribed_ = false;
  runshared::NodeCatalogSubscriberID catalog_subscriber_id_ = 0;
  bool connectivity_subscribed_ = false;
  runshared::ConnectivitySubscriberID connectivity_subscriber_id_ = 0;
};

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        runshared::NodeLifecycleOptions options = {});

}  // namespace cv::component::nodelifecycle
