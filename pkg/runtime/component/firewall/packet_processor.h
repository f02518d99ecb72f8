// FirewallPacketProcessor: the stateful firewall and source NAT of the tunnel. It owns a
// connection tracker, a rule engine and a source NAT translator, follows the connectivity
// service (every new snapshot becomes rules and NAT policy) and sweeps expired flows every 10 s,
// both on an update thread that runs only while there is such work.
//
// Threads: the tunnel device's packet threads call ProcessTunnelPacket and
// NormalizeInboundTunnelPacket concurrently; the update thread and the constructing thread apply
// snapshots; the views may be called from any thread. Every packet decision holds the packet lock
// (applied_rules_mu_) for reading, from before its transaction begins until the verdict (for an
// inbound packet, until its continuation finishes); ApplySnapshot holds it for writing around
// everything that waits for flow leases (the engine's ReplaceRules, the tracker's RemoveIf). No
// thread may take the read side twice: the device runs normalisation, the local endpoints and
// the continuation of one packet on one thread, and injected packets bypass processors.
//
// Over a batch the device passes, the packet lock is taken once for all its packets, and the
// packets of one flow that follow each other share one transaction that holds its commits (see
// platct::Transaction): the flow's lease is taken and its version published once per run, while
// each packet is still decided and counted as it would be alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "base/ready_signal.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/timer.h"
#include "logging/logger.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/writer_preferring_mutex.h"
#include "pkg/platform/platnat/translator.h"
#include "pkg/platform/plattun/participants.h"
#include "pkg/runtime/component/firewall/rule_builder.h"
#include "pkg/runtime/component/firewall/source_nat_policy.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"

namespace cv::component::firewall {

inline constexpr int kProcessorPriority = 100;

// Test seam: runs on the packet thread right after a transaction began on the outbound path (the
// flow's lease is held).
struct PacketHooks {
  std::function<void()> after_begin;
};

class FirewallPacketProcessor final : public plattun::Processor,
                                      public plattun::InboundPacketNormalizer,
                                      public std::enable_shared_from_this<FirewallPacketProcessor> {
 public:
  ~FirewallPacketProcessor() override;

  plattun::Disposition ProcessTunnelPacket(plattun::PacketContext& context) override;
  plattun::NormalizeResult NormalizeInboundTunnelPacket(plattun::PacketContext& context) override;
  std::unique_ptr<plattun::BatchWork> BeginTunnelBatch(plattun::Direction direction) override;

  BuildResult ApplySnapshot(base::Time now, const connectivity::ResolvedPolicySnapshot& snapshot);

  std::vector<platfw::RuleSnapshot> RuleSnapshots();
  std::vector<platfw::FlowSnapshot> ConntrackFlowSnapshots(base::Time now);
  std::vector<runshared::OutboundNATRule> OutboundNATRuleSnapshots() const;
  platfw::Counters Counters() const;

  // Stops following the connectivity service and waits for the update thread's work; runs once.
  void Close();

 private:
  friend base::Result<std::shared_ptr<FirewallPacketProcessor>> NewFirewallPacketProcessor(
      logging::Logger log, int tunnel_mtu, std::shared_ptr<runshared::ConnectivityService> service,
      bool firewall_enabled, bool nat_enabled, std::uint16_t tunnel_port, PacketHooks hooks);
  friend class FirewallInboundContinuation;
  friend class FirewallBatchWork;
  struct PacketWork;

  FirewallPacketProcessor() = default;

  // The preparation that the engine runs for an allowed packet; work lives on the caller's stack.
  base::Error Prepare(PacketWork& work, const platct::Observation& observation,
                      platfw::TransactionPreparation& preparation);
  platfw::TransactionDecision Decide(platct::Transaction& transaction, PacketWork& work);
  void ApplyLatestSnapshot();
  // On the update thread: applies the latest snapshot when connectivity events came.
  void ApplyEvents();
  // Queues a sweep of expired flows for the update thread, which re-arms the sweep timer.
  void QueueSweep();

  std::shared_ptr<platfw::Engine> engine_;
  std::shared_ptr<platnat::Translator> translator_;
  std::shared_ptr<platct::Tracker> tracker_;
  int tunnel_mtu_ = 0;
  bool firewall_enabled_ = true;
  bool nat_enabled_ = true;
  std::uint16_t tunnel_port_ = 0;
  logging::Logger log_;
  PacketHooks hooks_;

  base::SharedMutex failed_rules_mu_;
  std::vector<platfw::RuleSnapshot> failed_rules_ GUARDED_BY(failed_rules_mu_);

  platfw::WriterPreferringMutex applied_rules_mu_;
  std::vector<SourceNATGuard> source_nat_guards_;  // guarded by applied_rules_mu_
  bool drop_all_outbound_ipv4_ = false;            // likewise
  std::vector<platfw::Rule> applied_rules_;        // likewise

  std::shared_ptr<runshared::ConnectivityService> connectivity_service_;
  runshared::ConnectivitySubscriberID connectivity_subscriber_id_ = 0;
  base::ChanPtr<runshared::ConnectivityChangedEvent> connectivity_events_;
  base::ReadyWatcherPtr connectivity_watcher_;  // queues ApplyEvents

  base::Once close_once_;
  std::atomic<bool> apply_queued_{false};
  // Set by Close, or once the subscription has closed and been drained.
  std::atomic<bool> updates_ended_{false};
  base::Mutex sweep_mu_;
  std::shared_ptr<base::Timer> sweep_timer_ GUARDED_BY(sweep_mu_);
  // One thread for applies and sweeps, ended when idle for less than a sweep period so that
  // none waits between sweeps.
  base::OnDemandPool update_thread_{"fw-updates", 1, std::numeric_limits<std::size_t>::max(),
                                    std::chrono::seconds(1)};
};

// Fails with "connectivity service is unavailable", the translator's error, or "connectivity
// snapshot subscription closed before initial event". Applies the current snapshot before it
// returns.
base::Result<std::shared_ptr<FirewallPacketProcessor>> NewFirewallPacketProcessor(
    logging::Logger log, int tunnel_mtu, std::shared_ptr<runshared::ConnectivityService> service,
    bool firewall_enabled, bool nat_enabled, std::uint16_t tunnel_port, PacketHooks hooks = {});

}  // namespace cv::component::firewall
