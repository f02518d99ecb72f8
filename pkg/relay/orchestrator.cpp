#include "pkg/relay/orchestrator.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"

namespace cv::relay {
namespace {

Servers ServersFromHostnames(const std::vector<std::string>& hostnames) {
  Servers servers;
  for (const std::string& hostname : hostnames) {
    if (hostname.empty()) continue;
    Server server;
    server.hostname = hostname;
    servers.push_back(std::move(server));
  }
  return servers;
}

std::string HostnameListText(const std::vector<std::string>& hostnames) {
  return LogString(ServersFromHostnames(hostnames));
}

Zones SelectZones(const Region& home) {
  if (home.id.empty()) return {};
  return home.zones;
}

Servers SelectServers(const Zones& zones) {
  Servers servers;
  for (const Zone& zone : zones) {
    if (!zone.servers.empty()) servers.push_back(zone.servers.front());
  }
  return servers;
}

bool SameHostnames(const Servers& a, const Servers& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].hostname != b[i].hostname) return false;
  }
  return true;
}

}  // namespace

std::vector<std::chrono::nanoseconds> DisconnectedRetryDelays() {
  using std::chrono::seconds;
  return {seconds(2),  seconds(2),  seconds(5),  seconds(5), seconds(10),
          seconds(10), seconds(30), seconds(30), seconds(60)};
}

std::shared_ptr<Orchestrator> NewOrchestrator(OrchestratorConfig config) {
  const bool start = config.start;
  std::shared_ptr<Orchestrator> orchestrator(new Orchestrator(std::move(config)));
  if (start) orchestrator->Start();
  return orchestrator;
}

Orchestrator::Orchestrator(OrchestratorConfig config)
    : log_(std::move(config.log)),
      serial_(std::move(config.serial)),
      timings_(config.timings.WithDefaults()),
      on_selected_servers_changed_(std::move(config.on_selected_servers_changed)),
      on_selected_path_availability_changed_(
          std::move(config.on_selected_path_availability_changed)),
      region_selector_(std::move(config.region_selector)),
      connection_manager_(std::move(config.connection_manager)),
      datapath_mux_(std::move(config.datapath_mux)),
      clock_(config.clock ? std::move(config.clock) : base::SystemClock()),
      topology_{std::move(config.regions)},
      ticker_(clock_->NewTicker(timings_.probe_interval)) {
  // Notified under the queue's lock: it only queues a run.
  wake_ = std::make_shared<base::FunctionWatcher>([this] { QueueLoop(); });
  probe_ch_->Watch(wake_);
  ticker_->C()->Watch(wake_);
}

Orchestrator::~Orchestrator() {
  Close();
  ticker_->Stop();
  probe_ch_->Unwatch(wake_);
  ticker_->C()->Unwatch(wake_);
}

void Orchestrator::Start() {
  started_.store(true);
  QueueLoop();  // for what came before
  RequestProbe();
}

void Orchestrator::QueueLoop() {
  if (!started_.load() || run_queued_.exchange(true)) return;
  loop_.Post([this] {
    // Cleared first: a request from here on queues the next run.
    run_queued_.store(false);
    ServePending();
  });
}

bool Orchestrator::ServeOne() {
  if (probe_ch_->TryRecv() || ticker_->C()->TryRecv()) {
    RunProbe();
    return true;
  }
  return false;
}

int Orchestrator::ServePending() {
  int probes = 0;
  while (!stopping_.load() && ServeOne()) ++probes;
  return probes;
}

void Orchestrator::RequestProbe() {
  probe_ch_->TrySend(true);  // a request already pending covers this one
}

base::Error Orchestrator::SetTopology(const Topology& topology) {
  Topology copy = topology;
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrRelayClientClosed;
    if (topology_.Equal(copy)) return {};
    topology_ = std::move(copy);
  }
  log_.Debugf("Relay topology updated: {} regions", topology.regions.size());
  RequestProbe();
  return {};
}

base::Error Orchestrator::SetPeerRelayServers(const std::string& peer_serial,
                                              const std::vector<std::string>& hostnames) {
  {
    base::ReaderLock lock(mu_);
    if (closed_) return ErrRelayClientClosed;
  }
  log_.Debugf("Updating peer relay servers for {}: {}", base::Quote(peer_serial),
              HostnameListText(hostnames));
  return connection_manager_->SetOwnerServers(peer_serial, hostnames);
}

void Orchestrator::RunProbe() {
  Regions regions;
  {
    base::ReaderLock lock(mu_);
    if (closed_) return;
    regions = topology_.regions;
  }
  log_.Debugf("Running relay probe across {} regions", regions.size());
  Region home = region_selector_->SelectHomeRegion(regions);

  Region previous_region;
  Zones previous_zones;
  Servers previous_servers;
  Zones zones = SelectZones(home);
  Servers servers = SelectServers(zones);
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    previous_region = std::move(selected_region_);
    previous_zones = std::move(selected_zones_);
    previous_servers = std::move(selected_servers_);
    selected_region_ = home;
    selected_zones_ = zones;
    selected_servers_ = servers;
    if (!SameHostnames(previous_servers, servers)) ++selection_revision_;
  }
  const bool servers_changed = !SameHostnames(previous_servers, servers);
  if (previous_region.id != home.id) {
    log_.Infof("Selected relay region changed from {} to {}", StringOrEmpty(previous_region.id),
               StringOrEmpty(home.id));
  }
  if (!EqualIDs(previous_zones, zones)) {
    log_.Debugf("Selected relay zones changed from {} to {}", LogString(previous_zones),
                LogString(zones));
  }
  if (!servers_changed) {
    log_.Debugf("Relay probe kept current selection: region {}, zones {}, servers {}",
                StringOrEmpty(previous_region.id), LogString(previous_zones),
                LogString(previous_servers));
  } else {
    log_.Infof("Selected relay servers changed from {} to {}", LogString(previous_servers),
               LogString(servers));
    const std::vector<std::string> hostnames = Hostnames(servers);
    if (base::Error err = connection_manager_->SetOwnerServers(serial_, hostnames)) {
      log_.Warnf("Updating local relay requirements failed: {}", err.Message());
    }
    SelectedConns conns;
    for (std::shared_ptr<Conn>& conn : connection_manager_->ConnsForServers(hostnames)) {
      conns.push_back(std::move(conn));
    }
    datapath_mux_->SetSelectedConns(std::move(conns));
    if (on_selected_servers_changed_) on_selected_servers_changed_(servers);
  }
  if (Availability a = SyncSelectedPathAvailability(); a.changed) {
    NotifySelectedPathAvailabilityChanged(a.available);
  }
}

Orchestrator::Availability Orchestrator::SyncSelectedPathAvailability() {
  for (;;) {
    std::vector<std::string> hostnames;
    std::uint64_t revision = 0;
    bool was_available = false;
    {
      base::ReaderLock lock(mu_);
      if (closed_) return {};
      hostnames = Hostnames(selected_servers_);
      revision = selection_revision_;
      was_available = selected_path_available_;
    }
    const bool available =
        !hostnames.empty() && connection_manager_->AnyLiveConn(hostnames).first != nullptr;
    base::MutexLock lock(mu_);
    if (closed_) return {};
    if (selection_revision_ != revision) continue;
    selected_path_available_ = available;
    if (available || hostnames.empty()) {
      ClearDisconnectedRetryLocked();
    } else {
      EnsureDisconnectedRetryLocked(hostnames);
    }
    return {std::move(hostnames), available != was_available, available};
  }
}

void Orchestrator::EnsureDisconnectedRetryLocked(const std::vector<std::string>& hostnames) {
  if (hostnames.empty() || disconnected_retry_timer_) return;
  const std::vector<std::chrono::nanoseconds> delays = DisconnectedRetryDelays();
  const std::chrono::nanoseconds delay =
      delays[std::min(disconnected_retry_backoff_index_, delays.size() - 1)];
  ++disconnected_retry_backoff_index_;
  log_.Debugf(
      "Scheduling disconnected relay reprobe in {} because no selected relay server is currently "
      "connected: servers {}",
      base::FormatDuration(delay), HostnameListText(hostnames));
  const std::uint64_t generation = ++retry_generation_;
  disconnected_retry_timer_ = clock_->AfterFunc(delay, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->HandleDisconnectedRetryTimeout(generation);
  });
}

void Orchestrator::ClearDisconnectedRetryLocked() {
  if (disconnected_retry_timer_) disconnected_retry_timer_->Stop();
  disconnected_retry_timer_.reset();
  ++retry_generation_;
  disconnected_retry_backoff_index_ = 0;
}

void Orchestrator::HandleDisconnectedRetryTimeout(std::uint64_t generation) {
  std::vector<std::string> hostnames;
  {
    base::MutexLock lock(mu_);
    // A timer stopped or replaced after it had fired is no longer the pending one.
    if (generation != retry_generation_) return;
    disconnected_retry_timer_.reset();
    if (closed_) return;
    if (selected_path_available_) return;
    hostnames = Hostnames(selected_servers_);
  }
  if (hostnames.empty()) return;
  log_.Debugf("Requesting relay reprobe after disconnected retry timeout: servers {}",
              HostnameListText(hostnames));
  RequestProbe();
}

void Orchestrator::HandleServerStateChanged(const std::string& hostname, bool up) {
  const Availability a = SyncSelectedPathAvailability();
  if (!a.changed) {
    if (!up) return;
    {
      base::ReaderLock lock(mu_);
      if (closed_ || !selected_servers_.empty()) return;
    }
    log_.Debugf(
        "Requesting relay reprobe because relay connectivity recovered on {} while no local relay "
        "servers are selected",
        base::Quote(hostname));
    RequestProbe();
    return;
  }
  NotifySelectedPathAvailabilityChanged(a.available);
  if (a.available) {
    log_.Debugf("Requesting relay reprobe because the selected relay path recovered: servers {}",
                HostnameListText(a.hostnames));
  } else {
    log_.Debugf(
        "Requesting relay reprobe because the selected relay path became unavailable: servers {}",
        HostnameListText(a.hostnames));
  }
  RequestProbe();
}

void Orchestrator::NotifySelectedPathAvailabilityChanged(bool available) const {
  if (on_selected_path_availability_changed_) on_selected_path_availability_changed_(available);
}

void Orchestrator::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (disconnected_retry_timer_) disconnected_retry_timer_->Stop();
    disconnected_retry_timer_.reset();
    ++retry_generation_;
  }
  stopping_.store(true);
  loop_.Close();  // a queued run ends at once
}

}  // namespace cv::relay
