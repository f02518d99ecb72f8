#include "pkg/relay/connection_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "pkg/relay/topology.h"

namespace cv::relay {

const base::Error ErrRelayClientClosed = base::Error::New("relay client is closed");

namespace {

std::string ServerListText(const std::set<std::string>& hostnames) {
  Servers servers;
  for (const std::string& hostname : hostnames) {
    Server server;
    server.hostname = hostname;
    servers.push_back(std::move(server));
  }
  return LogString(servers);
}

}  // namespace

void CloseRelayConns(const std::vector<std::shared_ptr<Conn>>& conns) {
  for (const auto& conn : conns) conn->BeginClose();
  for (const auto& conn : conns) conn->WaitClosed();
}

ConnectionManager::ConnectionManager(transport::IdentityConfig identity, ConnFactory connect_fn,
                                     std::shared_ptr<InboundPacketPool> packet_pool,
                                     logging::Logger log,
                                     ServerStateChangedFn on_server_state_changed,
                                     InboundPacketFn on_inbound_packet, bool start_report_loop,
                                     std::shared_ptr<base::TimeSource> clock)
    : identity_(std::move(identity)),
      connect_fn_(connect_fn ? std::move(connect_fn) : ConnFactory(NewConn)),
      packet_pool_(std::move(packet_pool)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      on_server_state_changed_(std::move(on_server_state_changed)),
      on_inbound_packet_(std::move(on_inbound_packet)) {
  if (start_report_loop) {
    base::MutexLock lock(report_->mu);
    ArmReport();
  }
}

ConnectionManager::~ConnectionManager() { Close(); }

void ConnectionManager::SetCallbacks(ServerStateChangedFn on_server_state_changed,
                                     InboundPacketFn on_inbound_packet) {
  base::MutexLock lock(mu_);
  on_server_state_changed_ = std::move(on_server_state_changed);
  on_inbound_packet_ = std::move(on_inbound_packet);
}

base::Error ConnectionManager::SetOwnerServers(const std::string& owner,
                                               const std::vector<std::string>& hostnames) {
  if (owner.empty()) return {};
  std::set<std::string> wanted;
  for (const std::string& hostname : hostnames) {
    if (!hostname.empty()) wanted.insert(hostname);
  }
  std::vector<std::shared_ptr<Conn>> set_aside;
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrRelayClientClosed;
    std::set<std::string> previous;
    if (auto it = hostname_set_by_owner_.find(owner); it != hostname_set_by_owner_.end()) {
      previous = it->second;
    }
    if (wanted.empty()) {
      hostname_set_by_owner_.erase(owner);
    } else {
      hostname_set_by_owner_[owner] = wanted;
    }
    log_.Debugf("Relay owner {} now requires servers {}", base::Quote(owner),
                ServerListText(wanted));
    for (const std::string& hostname : previous) {
      if (wanted.contains(hostname)) continue;
      auto it = tracks_by_server_.find(hostname);
      if (it == tracks_by_server_.end()) continue;
      it->second.owners.erase(owner);
      if (!it->second.owners.empty()) continue;
      log_.Debugf("Stopping relay tracking for server {}", base::Quote(hostname));
      set_aside.push_back(std::move(it->second.conn));
      tracks_by_server_.erase(it);
    }
    for (const std::string& hostname : wanted) {
      if (previous.contains(hostname)) continue;
      auto it = tracks_by_server_.find(hostname);
      if (it == tracks_by_server_.end()) {
        log_.Debugf("Starting relay tracking for server {}", base::Quote(hostname));
        ConnectionTrack track{.server = hostname,
                              .owners = {},
                              .conn = nullptr,
                              .is_up = false,
                              .since = clock_->Now()};
        track.conn = NewConnLocked(hostname);
        it = tracks_by_server_.emplace(hostname, std::move(track)).first;
      }
      it->second.owners.insert(owner);
    }
  }
  CloseRelayConns(set_aside);
  return {};
}

std::shared_ptr<Conn> ConnectionManager::NewConnLocked(const std::string& hostname) {
  // The handlers know their connection only by address: they run on its threads, so it is
  // alive, and a report from a replaced connection is recognised and ignored. The address is
  // filled in under the lock, and read under it: the connection may report before the factory
  // has returned.
  auto self_conn = std::make_shared<const Conn*>(nullptr);
  if (!identity_.node_certificate && !std::exchange(warned_unauthenticated_, true)) {
    log_.Warn(
        "Relay traffic of this node is unauthenticated: without a node certificate it connects "
        "to relay servers on /relay/v1");
  }
  ConnConfig config;
  config.identity = identity_;
  config.server = hostname;
  config.log = log_;
  config.has_log = true;
  config.on_connectivity_changed = [this, hostname, self_conn](bool up) {
    HandleConnectivityChanged(hostname, self_conn, up);
  };
  config.on_inbound_packet = [this, hostname](transport::RoutedPacket packet) {
    HandleInboundPacket(hostname, std::move(packet));
    return base::Error();
  };
  config.packet_pool = packet_pool_;
  std::shared_ptr<Conn> conn = connect_fn_(std::move(config));
  *self_conn = conn.get();
  return conn;
}

void ConnectionManager::HandleConnectivityChanged(const std::string& hostname,
                                                  const std::shared_ptr<const Conn*>& conn,
                                                  bool up) {
  ServerStateChangedFn callback;
  {
    base::MutexLock lock(mu_);
    auto it = tracks_by_server_.find(hostname);
    if (it == tracks_by_server_.end() || it->second.conn.get() != *conn || it->second.is_up == up) {
      return;
    }
    it->second.is_up = up;
    it->second.since = clock_->Now();
    callback = on_server_state_changed_;
  }
  if (callback) callback(hostname, up);
}

void ConnectionManager::HandleInboundPacket(const std::string& hostname,
                                            transport::RoutedPacket packet) {
  InboundPacketFn callback;
  {
    base::ReaderLock lock(mu_);
    callback = on_inbound_packet_;
  }
  if (callback) callback(hostname, std::move(packet));  // else the packet releases itself
}

std::shared_ptr<Conn> ConnectionManager::LiveConn(const std::string& hostname) const {
  base::ReaderLock lock(mu_);
  auto it = tracks_by_server_.find(hostname);
  if (it == tracks_by_server_.end() || !it->second.is_up) return nullptr;
  return it->second.conn;
}

bool ConnectionManager::HasLiveConn(const std::string& hostname) const {
  return LiveConn(hostname) != nullptr;
}

std::pair<std::shared_ptr<Conn>, std::string> ConnectionManager::AnyLiveConn(
    const std::vector<std::string>& hostnames) const {
  base::ReaderLock lock(mu_);
  for (const std::string& hostname : hostnames) {
    auto it = tracks_by_server_.find(hostname);
    if (it != tracks_by_server_.end() && it->second.is_up) return {it->second.conn, hostname};
  }
  return {nullptr, ""};
}

std::vector<std::shared_ptr<Conn>> ConnectionManager::ConnsForServers(
    const std::vector<std::string>& hostnames) const {
  base::ReaderLock lock(mu_);
  std::vector<std::shared_ptr<Conn>> out;
  out.reserve(hostnames.size());
  for (const std::string& hostname : hostnames) {
    auto it = tracks_by_server_.find(hostname);
    out.push_back(it == tracks_by_server_.end() ? nullptr : it->second.conn);
  }
  return out;
}

std::size_t ConnectionManager::TrackCount() const {
  base::ReaderLock lock(mu_);
  return tracks_by_server_.size();
}

bool ConnectionManager::HasTrack(const std::string& hostname) const {
  base::ReaderLock lock(mu_);
  return tracks_by_server_.contains(hostname);
}

int ConnectionManager::OwnerCount(const std::string& hostname) const {
  base::ReaderLock lock(mu_);
  auto it = tracks_by_server_.find(hostname);
  return it == tracks_by_server_.end() ? 0 : static_cast<int>(it->second.owners.size());
}

void ConnectionManager::Close() {
  std::vector<std::shared_ptr<Conn>> set_aside;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [hostname, track] : tracks_by_server_) set_aside.push_back(std::move(track.conn));
    tracks_by_server_.clear();
    hostname_set_by_owner_.clear();
  }
  {
    // A report under way finishes first; none starts after.
    base::MutexLock lock(report_->mu);
    report_->stopped = true;
    if (report_timer_) report_timer_->Stop();
    report_timer_.reset();
  }
  CloseRelayConns(set_aside);
}

void ConnectionManager::ArmReport() {
  report_timer_ = clock_->AfterFunc(std::chrono::seconds(60), [this, state = report_] {
    base::MutexLock lock(state->mu);
    if (state->stopped) return;
    ArmReport();
    LogConnectionReport();
  });
}

void ConnectionManager::LogConnectionReport() const {
  struct Line {
    std::string server;
    bool is_up;
    base::Time since;
    int peer_count;
    bool local_required;
  };
  std::vector<Line> lines;
  {
    base::ReaderLock lock(mu_);
    for (const auto& [hostname, track] : tracks_by_server_) {
      const bool local = track.owners.contains(identity_.serial);
      lines.push_back({hostname, track.is_up, track.since,
                       static_cast<int>(track.owners.size()) - (local ? 1 : 0), local});
    }
  }
  std::sort(lines.begin(), lines.end(),
            [](const Line& a, const Line& b) { return a.server < b.server; });
  log_.Debug("Relay Connections:");
  const base::Time now = clock_->Now();
  for (const Line& line : lines) {
    const double elapsed = std::chrono::duration<double>(now.Sub(line.since)).count();
    const auto whole = std::chrono::seconds(static_cast<std::int64_t>(std::llround(elapsed)));
    log_.Debugf("  {}: {} for {}, requested by {} peer(s){}", line.server,
                line.is_up ? "connected" : "disconnected", base::FormatDuration(whole),
                line.peer_count, line.local_required ? ", requested by this node" : "");
  }
}

}  // namespace cv::relay
