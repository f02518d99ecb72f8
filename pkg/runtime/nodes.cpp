#include <memory>
#include <tuple>
#include <utility>

#include "base/chan.h"
#include "pkg/events/events.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/runtime/runshared/services/network_service.h"
#include "pkg/runtime/runtime.h"

namespace cv::runtime {

std::shared_ptr<runshared::NodeLifecycleService> Runtime::NodeLifecycle() const {
  return context_ ? context_->node_lifecycle.Get() : nullptr;
}

base::Result<runshared::Nodes> Runtime::GetAllNodes(const base::Context&) {
  std::shared_ptr<runshared::NodeLifecycleService> nodes = NodeLifecycle();
  if (!nodes) return runshared::ErrNodeLifecycleServiceUnavailable;
  return nodes->Snapshot().nodes;
}

base::Result<NodesPage> Runtime::GetNodes(const base::Context&, const std::string& search,
                                          bool favorites, std::int64_t offset, std::int64_t limit) {
  std::shared_ptr<runshared::NodeLifecycleService> nodes = NodeLifecycle();
  if (!nodes) return runshared::ErrNodeLifecycleServiceUnavailable;
  auto [list, page, etag] =
      nodes->Search(runshared::NodeLifecycleQuery{search, favorites, offset, limit});
  return NodesPage{list.value_or(runshared::Nodes{}), page, std::move(etag)};
}

base::Result<runshared::Node> Runtime::GetNode(const base::Context&, const std::string& serial) {
  std::shared_ptr<runshared::NodeLifecycleService> nodes = NodeLifecycle();
  if (!nodes) return runshared::ErrNodeLifecycleServiceUnavailable;
  auto [node, found] = nodes->Get(serial);
  if (!found) return base::Errorf("{}: {}", runshared::ErrNodeLifecycleEntryNotFound, serial);
  return node;
}

base::Result<runshared::Node> Runtime::GetThisNode(const base::Context& ctx) {
  return GetNode(ctx, context_->manifest.serial);
}

base::Result<runshared::Node> Runtime::UpdateNodeFavoriteStatus(const base::Context&,
                                                                const std::string& serial,
                                                                bool favorite) {
  std::shared_ptr<runshared::NodeLifecycleService> nodes = NodeLifecycle();
  if (!nodes) return runshared::ErrNodeLifecycleServiceUnavailable;
  return nodes->UpdateFavorite(serial, favorite);
}

base::Result<runshared::Node> Runtime::ReplaceNodeConnectivityTargets(
    const base::Context&, const std::string& serial,
    const std::vector<connectivity::TargetID>& ids) {
  std::shared_ptr<runshared::NodeLifecycleService> nodes = NodeLifecycle();
  if (!nodes) return runshared::ErrNodeLifecycleServiceUnavailable;
  return nodes->ReplaceSelectedTargets(serial, ids);
}

NodeEventSubscription Runtime::SubscribeEvents(const base::Context& ctx) {
  std::shared_ptr<runshared::NodeLifecycleService> nodes = NodeLifecycle();
  if (!nodes) {
    base::ChanPtr<events::Event> closed = base::MakeChan<events::Event>(1);
    closed->Close();
    return {std::move(closed), [] {}};
  }
  return node_events_(ctx, std::move(nodes));
}

// Without the network component (its slot is filled from its set-up to its clean-up) the
// changes fail and the queries are empty.
namespace {
const base::Error ErrNetworkServiceUnavailable = base::Error::New("network service unavailable");
}  // namespace

base::Error Runtime::AttachNetwork(const base::Context&, const std::string& if_spec,
                                   const std::string& network_type, const std::string& name,
                                   const runshared::AttachedNetworkSource& source) {
  std::shared_ptr<runshared::NetworkService> networks = context_->networks.Get();
  if (!networks) return ErrNetworkServiceUnavailable;
  return networks->AttachNetwork(if_spec, network_type, name, source);
}

base::Error Runtime::DetachNetwork(const base::Context&, const std::string& id) {
  std::shared_ptr<runshared::NetworkService> networks = context_->networks.Get();
  if (!networks) return ErrNetworkServiceUnavailable;
  return networks->DetachNetwork(id);
}

runshared::DiscoveredNetworkFacts Runtime::GetDiscoveredNetworks(const base::Context&) {
  std::shared_ptr<runshared::NetworkService> networks = context_->networks.Get();
  return networks ? networks->GetDiscoveredNetworks() : runshared::DiscoveredNetworkFacts{};
}

std::vector<runshared::AttachedNetwork> Runtime::GetAttachedNetworks(const base::Context&) {
  std::shared_ptr<runshared::NetworkService> networks = context_->networks.Get();
  return networks ? networks->GetAttachedNetworks() : std::vector<runshared::AttachedNetwork>{};
}

}  // namespace cv::runtime
