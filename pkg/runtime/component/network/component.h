// The network component "Network": the networks attached to this node (by users through the
// local API, or from the daemon's configuration), the host's interfaces as the host network
// manager reports them, the facts about the local networks the controller's policy lets this
// node serve, and the attachedNetworks sections of the report and status. It fills the
// Networks slot with its NetworkService.
//
// Threads: the event loop (the lifecycle operations, reports and status), the snapshot task
// (host snapshots while started) and the service's callers on their own threads. Locks, always
// in this order: local_facts_collection_mu_ (one collection of local facts at a time),
// persistence_mu_ (every load, build and store of the state, so that a list built before a later
// change is never stored after it), mu_ (the fields below it). Under mu_ held for writing
// nothing calls another component, stores state or waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pkg/msg/report.h"
#include "pkg/msg/status.h"
#include "pkg/platform/platdns/manager.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/network/state.h"
#include "pkg/runtime/runshared/services/network_service.h"
#include "pkg/utils/basex.h"

namespace cv::component::network {

// What the component uses of the platform; NewComponent takes the process-wide managers.
struct Dependencies {
  // Null: a stand-alone manager whose snapshots are empty and never complete.
  std::shared_ptr<platnet::Manager> networking;
  // Null: no host resolvers and an empty applier name.
  std::shared_ptr<platdns::Manager> dns;
  // For tests: runs in every update of the persisted state between building and storing.
  std::function<void()> before_state_store;
};

class Component final : public ComponentBase<State>,
                        public runshared::NetworkService,
                        public runshared::LocalNetworkFactsRefresher,
                        public std::enable_shared_from_this<Component> {
 public:
  ~Component() override;

  // cv::component::Component.
  void Cleanup() override;
  void GetReport(msg::Report& report) override;
  void GetStatus(msg::Status& status) override;
  base::Error Setup() override;
  base::Error Start() override;
  void Stop() override;
  void Update(const msg::Request& request) override;

  // runshared::NetworkService.
  base::Error AttachNetwork(const std::string& if_name, const std::string& network_type,
                            const std::string& name,
                            const runshared::AttachedNetworkSource& source) override;
  base::Error DetachNetwork(const std::string& id) override;
  std::vector<runshared::AttachedNetwork> GetAttachedNetworks() const override;
  runshared::DiscoveredNetworkFacts GetDiscoveredNetworks() const override;
  std::vector<runshared::LocalNetworkFacts> GetLocalNetworkFacts() const override;
  runshared::NetworkSnapshot GetNetworkSnapshot() const override;
  std::pair<runshared::NetworkSubscriberID, base::ChanPtr<runshared::NetworkChangedEvent>>
  Subscribe(bool initial) override;
  void Unsubscribe(runshared::NetworkSubscriberID id) override;

  // One collection of the local network facts on the caller's thread.
  void RefreshLocalNetworkFacts() override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, Dependencies deps);

  // attached_networks.cpp
  void PublishNetworkChangedLocked() REQUIRES(mu_);
  network::State AttachedNetworksResolved() const;
  bool UpdateResolvedNetworkState();
  // Stores the current state again, so that the runtime schedules a report.
  void RestoreState();
  std::vector<std::shared_ptr<runshared::NetworkConfig>> RemoveLegacyCIDRAttachments(
      std::vector<std::shared_ptr<runshared::NetworkConfig>> networks);
  void AttachUserNetworks(const std::vector<std::shared_ptr<runshared::NetworkConfig>>& networks);
  void AttachStartupNetworks();

  // host_snapshots.cpp
  // Takes in the current snapshot and subscribes; the task starts once the start sequence has
  // loaded and re-attached the stored networks, so that its first update of the persisted state
  // cannot store the list from before them.
  base::Error StartNetworking();
  void StartSnapshotTask();
  void StopNetworking();
  bool ProcessSnapshot(const platnet::Snapshot& snapshot);
  void LogSnapshotChangeLocked(const platnet::Snapshot& snapshot) REQUIRES(mu_);
  void RunSnapshotTask(const base::Context& ctx, base::ChanPtr<platnet::Snapshot> queue);
  void ClearNetworkSubscribers();

  // local_facts.cpp
  void CollectAndStoreLocalFacts();
  runshared::LocalNetworkFacts CollectNetworkFact(
      const runshared::DiscoveredNetworkFacts& discovered, const std::string& network_id,
      const std::string& address, const std::vector<platdns::Resolver>& resolvers,
      const std::string& applier_name) const;
  bool AcceptResolver(const base::Prefix& network, const std::string& network_text,
                      const platdns::Resolver& resolver) const;

  const utils::BaseXEncoding base58_encoder_;
  std::shared_ptr<platnet::Manager> networking_;
  const std::shared_ptr<platdns::Manager> dns_;
  const std::function<void()> before_state_store_;

  // The snapshot task's stop signal and its trigger, the end of the subscription and the task
  // itself; only the loop touches them.
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  platnet::StopFunc unsubscribe_;
  base::ChanPtr<platnet::Snapshot> snapshot_queue_;  // until the task takes it
  std::jthread snapshot_task_;

  base::Mutex local_facts_collection_mu_ ACQUIRED_BEFORE(persistence_mu_);
  base::Mutex persistence_mu_ ACQUIRED_BEFORE(mu_);

  mutable base::SharedMutex mu_;
  bool discovery_complete_ GUARDED_BY(mu_) = false;
  runshared::DiscoveredNetworkFacts discovered_facts_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<runshared::AttachedNetwork>> attached_networks_ GUARDED_BY(mu_);
  platnet::Snapshot last_logged_snapshot_;
  bool has_logged_snapshot_ = false;
  std::vector<runshared::LocalNetworkFacts> local_facts_ GUARDED_BY(mu_);
  std::uint64_t snapshot_generation_ = 0;
  std::map<runshared::NetworkSubscriberID, base::ChanPtr<runshared::NetworkChangedEvent>>
      subscriber_channels_;
  runshared::NetworkSubscriberID next_subscriber_id_ GUARDED_BY(mu_) = 0;
};

// The component over the platform's managers (a stand-alone one when none is installed).
std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context);
std::shared_ptr<Component> NewComponentWith(std::shared_ptr<runshared::Context> context,
                                            Dependencies deps);

// Registers "Network" after "Connectivity".
base::Error Register(FactoryList& factories);

// The id of an attached network: Base58 of the interface name followed by "|".
std::string BuildAttachedNetworkId(const utils::BaseXEncoding& encoder, const std::string& if_name);

}  // namespace cv::component::network
