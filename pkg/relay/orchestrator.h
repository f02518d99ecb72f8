// The orchestrator decides which relay servers carry this node's own traffic: it probes the
// topology through the region selector (periodically and on request), selects the first server of
// each zone of the home region, makes this node the owner of their connections in the connection
// manager, hands those connections to the multiplexer, and passes peers' servers on. It tells its
// owner whether at least one selected server is connected, and asks for a new probe when that
// changes and, with a growing delay, while it stays lost. Probes run one at a time on the loop's
// thread, which exists only while probes wait (base::OnDemandPool); the other entry points take
// the orchestrator's lock only briefly and never call out under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "base/ready_signal.h"
#include "logging/logger.h"
#include "pkg/relay/connection_manager.h"
#include "pkg/relay/datapath_mux.h"
#include "pkg/relay/region_selector.h"
#include "pkg/relay/topology.h"

namespace cv::relay {

using OnSelectedServersChangedFn = std::function<void(const Servers& servers)>;
using OnSelectedPathAvailabilityChangedFn = std::function<void(bool available)>;

// The delays between reprobes while no selected server is connected; the last one repeats.
std::vector<std::chrono::nanoseconds> DisconnectedRetryDelays();

struct OrchestratorConfig {
  logging::Logger log;
  std::string serial;  // this node's owner key in the connection manager
  Timings timings;     // only the probe interval is used
  OnSelectedServersChangedFn on_selected_servers_changed;
  OnSelectedPathAvailabilityChangedFn on_selected_path_availability_changed;
  Regions regions;  // the initial topology
  std::shared_ptr<RegionSelector> region_selector;
  std::shared_ptr<ConnectionManager> connection_manager;
  std::shared_ptr<DatapathMux> datapath_mux;
  std::shared_ptr<base::TimeSource> clock;  // none: the system clock
  // False: no loop thread and no first probe request; ServePending does the loop's work.
  bool start = true;
};

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
 public:
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Stores the topology and requests a probe unless it equals the current one.
  base::Error SetTopology(const Topology& topology);
  // Makes the peer require exactly these servers in the connection manager.
  base::Error SetPeerRelayServers(const std::string& peer_serial,
                                  const std::vector<std::string>& hostnames);
  // The connection manager's server-state callback, on the changed connection's thread.
  void HandleServerStateChanged(const std::string& hostname, bool up);
  // Final: ends the loop and the retry timer; the collaborators stay open.
  void Close();
  // Starts the loop (once) of an orchestrator made with start false.
  void Start();

  // Runs a probe for each request or tick that is waiting, without waiting for more; the number
  // of probes run. What the loop does when it is not started.
  int ServePending();

 private:
  friend std::shared_ptr<Orchestrator> NewOrchestrator(OrchestratorConfig config);
  struct Availability {
    std::vector<std::string> hostnames;
    bool changed = false;
    bool available = false;
  };

  explicit Orchestrator(OrchestratorConfig config);
  // Once started: a run of ServePending on the loop's thread, unless one is queued already.
  void QueueLoop();
  bool ServeOne();
  void RunProbe();
  Availability SyncSelectedPathAvailability();
  void EnsureDisconnectedRetryLocked(const std::vector<std::string>& hostnames) REQUIRES(mu_);
  void ClearDisconnectedRetryLocked() REQUIRES(mu_);
  void HandleDisconnectedRetryTimeout(std::uint64_t generation);
  void RequestProbe();
  void NotifySelectedPathAvailabilityChanged(bool available) const;

  const logging::Logger log_;
  const std::string serial_;
  const Timings timings_;
  const OnSelectedServersChangedFn on_selected_servers_changed_;
  const OnSelectedPathAvailabilityChangedFn on_selected_path_availability_changed_;
  const std::shared_ptr<RegionSelector> region_selector_;
  const std::shared_ptr<ConnectionManager> connection_manager_;
  const std::shared_ptr<DatapathMux> datapath_mux_;
  const std::shared_ptr<base::TimeSource> clock_;

  mutable base::SharedMutex mu_;
  Topology topology_ GUARDED_BY(mu_);
  Region selected_region_ GUARDED_BY(mu_);
  Zones selected_zones_ GUARDED_BY(mu_);
  Servers selected_servers_ GUARDED_BY(mu_);
  std::uint64_t selection_revision_ GUARDED_BY(mu_) = 0;
  bool selected_path_available_ GUARDED_BY(mu_) = false;
  std::shared_ptr<base::ClockTimer> disconnected_retry_timer_ GUARDED_BY(mu_);
  std::uint64_t retry_generation_ GUARDED_BY(mu_) =
      0;  // tells a late expiry from the pending timer's
  std::size_t disconnected_retry_backoff_index_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;

  const base::ChanPtr<bool> probe_ch_ = base::MakeChan<bool>(1);
  const std::shared_ptr<base::Ticker> ticker_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> run_queued_{false};
  base::ReadyWatcherPtr wake_;  // of probe_ch_ and the ticker: queues a run of the loop
  base::OnDemandPool loop_{"relay-orch", 1};  // last: its runs use everything above
};

std::shared_ptr<Orchestrator> NewOrchestrator(OrchestratorConfig config);

}  // namespace cv::relay
