// The nodes submenu: the active profile's selectable peer nodes, kept current by the profile's
// node event stream.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "desktop/internal/tray/manager.h"
#include "pkg/runtime/node_events.h"

namespace cv::tray {
namespace {

namespace asio = boost::asio;

const runshared::Nodes* NodesOf(const events::Event& event) {
  auto* payload = dynamic_cast<const runtime::NodesPayload*>(event.payload.get());
  return payload == nullptr ? nullptr : &payload->nodes;
}

// Reads a node event subscription on the executor until its queue closes or ctx ends.
class NodeEventTask : public std::enable_shared_from_this<NodeEventTask> {
 public:
  NodeEventTask(base::Context ctx, base::ChanPtr<events::Event> queue,
                std::function<void(const events::Event&)> on_event, std::function<void()> on_end)
      : ctx_(std::move(ctx)),
        queue_(std::move(queue)),
        on_event_(std::move(on_event)),
        on_end_(std::move(on_end)),
        strand_(asio::make_strand(base::Executor::Get().io())) {}

  void Begin() {
    std::weak_ptr<NodeEventTask> weak = weak_from_this();
    wake_ = std::make_shared<base::FunctionWatcher>([weak] {
      if (auto self = weak.lock()) self->Post();
    });
    self_ = shared_from_this();
    queue_->Watch(wake_);
    done_ = ctx_.OnDone([weak] {
      if (auto self = weak.lock()) self->Post();
    });
    Post();
  }

 private:
  void Post() {
    asio::post(strand_, [self = shared_from_this()] { self->Pump(); });
  }
  void Pump() {
    if (finished_) return;
    while (!ctx_.Done()) {
      std::optional<events::Event> event = queue_->TryRecv();
      if (!event) {
        if (!queue_->Closed()) return;
        break;
      }
      on_event_(*event);
    }
    finished_ = true;
    queue_->Unwatch(wake_);
    done_.Reset();
    on_end_();
    self_.reset();
  }

  const base::Context ctx_;
  const base::ChanPtr<events::Event> queue_;
  const std::function<void(const events::Event&)> on_event_;
  const std::function<void()> on_end_;
  asio::strand<asio::io_context::executor_type> strand_;
  base::ReadyWatcherPtr wake_;
  base::DoneRegistration done_;
  std::shared_ptr<NodeEventTask> self_;
  bool finished_ = false;
};

}  // namespace

void Manager::UpdateNodesMenu(const std::shared_ptr<agent::AgentClient>& client, bool connected,
                              const std::optional<profshared::ProfileBrief>& active) {
  if (!connected || !client || !active || active->id.empty()) return ResetNodesMenuState();
  const std::string id = active->id;
  bool other = false;
  {
    base::ReaderLock lock(cache_mu_);
    other = !active_nodes_profile_id_.empty() && active_nodes_profile_id_ != id;
  }
  if (other) ResetNodesMenuState();
  {
    base::MutexLock lock(cache_mu_);
    active_nodes_profile_id_ = id;
  }
  InvalidateIfTransport(EnsureNodeEventsStream(client, id));
  std::optional<runshared::Nodes> nodes = CachedNodesSnapshot(id);
  if (!nodes) {
    base::Result<runshared::Nodes> fetched = client->GetProfileAllNodes(ctx_, id);
    if (!fetched.ok()) {
      InvalidateIfTransport(fetched.error());
      return HideNodesMenu();
    }
    nodes = SetCachedNodesIfAbsent(id, *fetched);
  }
  RenderNodesMenu(*nodes);
}

void Manager::ResetNodesMenuState() {
  StopNodeEventsStream();
  ClearNodesCache();
  HideNodesMenu();
}

base::Error Manager::EnsureNodeEventsStream(const std::shared_ptr<agent::AgentClient>& client,
                                            const std::string& profile_id) {
  if (!client || base::TrimSpace(profile_id).empty()) {
    return base::Error::New("profile events stream requires client and profile ID");
  }
  {
    base::MutexLock lock(node_events_mu_);
    if (node_events_profile_id_ == profile_id && node_events_stop_) return {};
  }
  StopNodeEventsStream();
  std::uint64_t generation;
  {
    base::MutexLock lock(node_events_mu_);
    generation = ++node_events_generation_;
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Result<runtime::NodeEventSubscription> sub =
      client->SubscribeProfileEvents(ctx, profile_id);
  if (!sub.ok()) {
    cancel();
    return sub.error();
  }
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> stop = [once, cancel = cancel, sub_cancel = sub->cancel] {
    std::call_once(*once, [&] {
      cancel();
      if (sub_cancel) sub_cancel();
    });
  };
  {
    base::MutexLock lock(node_events_mu_);
    node_events_profile_id_ = profile_id;
    node_events_stop_ = stop;
  }
  auto snapshot_taken = std::make_shared<bool>(false);
  auto task = std::make_shared<NodeEventTask>(
      ctx, sub->events,
      [this, profile_id, snapshot_taken](const events::Event& event) {
        if (!*snapshot_taken && ApplyInitialNodeSnapshot(profile_id, event)) {
          *snapshot_taken = true;
          return;
        }
        ApplyNodeEvent(profile_id, event);
      },
      [this, generation, stop] {
        {
          base::MutexLock lock(node_events_mu_);
          if (node_events_generation_ == generation) {
            node_events_profile_id_.clear();
            node_events_stop_ = nullptr;
          }
        }
        stop();
      });
  task->Begin();
  return {};
}

void Manager::StopNodeEventsStream() {
  std::function<void()> stop;
  {
    base::MutexLock lock(node_events_mu_);
    stop = std::move(node_events_stop_);
    node_events_stop_ = nullptr;
    ++node_events_generation_;
    node_events_profile_id_.clear();
  }
  if (stop) stop();
}

bool Manager::ApplyInitialNodeSnapshot(const std::string& profile_id, const events::Event& event) {
  const runshared::Nodes* nodes = NodesOf(event);
  if (event.type != "nodes.updated" || nodes == nullptr) return false;
  runshared::Nodes copy = runshared::Clone(*nodes);
  bool applied = false;
  {
    base::MutexLock lock(cache_mu_);
    if (active_nodes_profile_id_ == profile_id) {
      cached_nodes_ = std::move(copy);
      cached_nodes_profile_id_ = profile_id;
      nodes_cache_ready_ = true;
      applied = true;
    }
  }
  if (applied) RequestUpdate();
  return true;
}

void Manager::ApplyNodeEvent(const std::string& profile_id, const events::Event& event) {
  const runshared::Nodes* nodes = NodesOf(event);
  if (nodes == nullptr) return;
  if (event.type == "nodes.added" || event.type == "nodes.updated") {
    UpsertCachedNodes(profile_id, *nodes);
  } else if (event.type == "nodes.removed") {
    RemoveCachedNodes(profile_id, *nodes);
  } else {
    return;
  }
  RequestUpdate();
}

void Manager::UpsertCachedNodes(const std::string& profile_id, const runshared::Nodes& nodes) {
  base::MutexLock lock(cache_mu_);
  if (profile_id != active_nodes_profile_id_) return;
  if (cached_nodes_profile_id_ != profile_id) cached_nodes_.clear();
  for (const runshared::Node& node : nodes) {
    auto it = std::find_if(cached_nodes_.begin(), cached_nodes_.end(),
                           [&](const runshared::Node& n) { return n.serial == node.serial; });
    if (it != cached_nodes_.end()) {
      *it = node.Clone();
    } else {
      cached_nodes_.push_back(node.Clone());
    }
  }
  cached_nodes_profile_id_ = profile_id;
  nodes_cache_ready_ = true;
}

void Manager::RemoveCachedNodes(const std::string& profile_id, const runshared::Nodes& nodes) {
  std::set<std::string> serials;
  for (const runshared::Node& node : nodes) serials.insert(node.serial);
  base::MutexLock lock(cache_mu_);
  if (!nodes_cache_ready_ || cached_nodes_profile_id_ != profile_id) return;
  std::erase_if(cached_nodes_,
                [&](const runshared::Node& n) { return serials.contains(n.serial); });
}

void Manager::ClearNodesCache() {
  base::MutexLock lock(cache_mu_);
  active_nodes_profile_id_.clear();
  cached_nodes_.clear();
  cached_nodes_profile_id_.clear();
  nodes_cache_ready_ = false;
}

std::optional<runshared::Nodes> Manager::CachedNodesSnapshot(const std::string& profile_id) {
  base::ReaderLock lock(cache_mu_);
  if (!nodes_cache_ready_ || cached_nodes_profile_id_ != profile_id) return std::nullopt;
  return runshared::Clone(cached_nodes_);
}

runshared::Nodes Manager::SetCachedNodesIfAbsent(const std::string& profile_id,
                                                 const runshared::Nodes& nodes) {
  base::MutexLock lock(cache_mu_);
  if (!nodes_cache_ready_ || cached_nodes_profile_id_ != profile_id) {
    cached_nodes_ = runshared::Clone(nodes);
    cached_nodes_profile_id_ = profile_id;
    nodes_cache_ready_ = true;
  }
  return runshared::Clone(cached_nodes_);
}

void Manager::RenderNodesMenu(const runshared::Nodes& nodes) {
  if (nodes_.Items().empty()) return;
  const MenuItemPtr& parent = nodes_.Items().front();
  runshared::Nodes listed = FilterTraySelectableNodes(nodes);
  if (listed.empty()) return HideNodesMenu();
  {
    base::MutexLock lock(node_menu_mu_);
    std::set<std::string> serials;
    for (const runshared::Node& node : listed) serials.insert(node.serial);
    for (auto it = node_items_by_serial_.begin(); it != node_items_by_serial_.end();) {
      if (serials.contains(it->first)) {
        ++it;
        continue;
      }
      if (auto stop = node_action_stops_.find(it->first); stop != node_action_stops_.end()) {
        stop->second->Close();
        node_action_stops_.erase(stop);
      }
      it->second->Remove();
      it = node_items_by_serial_.erase(it);
    }
    for (const runshared::Node& node : listed) {
      const std::string title = TrayNodeTitle(node);
      const std::string tooltip = TrayNodeTooltip(localizer_, node);
      MenuItemPtr item;
      if (auto it = node_items_by_serial_.find(node.serial); it != node_items_by_serial_.end()) {
        item = it->second;
      } else {
        item = platform_->AddSubMenuItem(parent, title, tooltip, true);
        if (!item) continue;
        auto stop = base::MakeChan<bool>(1);
        node_items_by_serial_[node.serial] = item;
        node_action_stops_[node.serial] = stop;
        RegisterMenuActionWithStop(
            item, [this, serial = node.serial] { HandleNodeClick(serial); }, stop);
      }
      item->SetTitle(title);
      item->SetTooltip(tooltip);
      item->Show();
      const auto& summary = node.connectivity->summary;
      if (summary.is_selected) {
        item->Check();
      } else {
        item->Uncheck();
      }
      if (summary.is_selected || summary.can_select) {
        item->Enable();
      } else {
        item->Disable();
      }
    }
  }
  parent->SetTitle(TrayNodesMenuTitle(localizer_, listed));
  if (nodes_heading_) nodes_heading_->Show();
  nodes_.Show();
}

void Manager::HideNodesMenu() {
  if (!nodes_.Items().empty())
    nodes_.Items().front()->SetTitle(localizer_.T("tray.menu.nodes.title"));
  nodes_.Hide();
  if (nodes_heading_) nodes_heading_->Hide();
  ClearRenderedNodeItems();
}

void Manager::ClearRenderedNodeItems() {
  std::vector<MenuItemPtr> items;
  {
    base::MutexLock lock(node_menu_mu_);
    for (auto& [serial, stop] : node_action_stops_) stop->Close();
    node_action_stops_.clear();
    for (auto& [serial, item] : node_items_by_serial_) items.push_back(item);
    node_items_by_serial_.clear();
  }
  for (const MenuItemPtr& item : items) item->Remove();
}

void Manager::HandleNodeClick(const std::string& serial) {
  if (base::TrimSpace(serial).empty()) return;
  base::Result<std::shared_ptr<agent::AgentClient>> client = client_provider_->Ensure();
  if (!client.ok()) return;
  std::string profile_id;
  {
    base::ReaderLock lock(cache_mu_);
    profile_id = active_nodes_profile_id_;
  }
  if (profile_id.empty()) return;
  base::Result<runshared::Node> node = (*client)->GetProfileNode(ctx_, profile_id, serial);
  if (!node.ok()) return InvalidateIfTransport(node.error());
  std::optional<std::vector<std::string>> ids = TrayNodeConnectivityUpdate(*node);
  if (!ids) return;
  base::Result<runshared::Node> updated =
      (*client)->ReplaceProfileNodeConnectivityTargets(ctx_, profile_id, serial, {*ids});
  if (!updated.ok()) return InvalidateIfTransport(updated.error());
  UpsertCachedNodes(profile_id, {*updated});
  RequestUpdate();
}

}  // namespace cv::tray
