// The connection manager keeps one relay connection per hostname that some owner (this node's
// serial, or a peer's) requires, and only while one does. It records whether each connection is
// up and since when, tells its owner of every change, passes every received packet on, and logs
// a report of all connections every minute (a timer on the clock, no thread of its own). One
// read-write lock guards everything; callbacks and connection closes run with it released.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/relay/conn.h"
#include "pkg/relay/packet_pool.h"
#include "pkg/transport/transport.h"

namespace cv::relay {

// "relay client is closed"
extern const base::Error ErrRelayClientClosed;

using ConnFactory = std::function<std::shared_ptr<Conn>(ConnConfig config)>;
using ServerStateChangedFn = std::function<void(const std::string& hostname, bool up)>;
using InboundPacketFn =
    std::function<void(const std::string& hostname, transport::RoutedPacket packet)>;

class ConnectionManager {
 public:
  ConnectionManager(transport::IdentityConfig identity, ConnFactory connect_fn,
                    std::shared_ptr<InboundPacketPool> packet_pool, logging::Logger log,
                    ServerStateChangedFn on_server_state_changed, InboundPacketFn on_inbound_packet,
                    bool start_report_loop = true,
                    std::shared_ptr<base::TimeSource> clock = nullptr);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  void SetCallbacks(ServerStateChangedFn on_server_state_changed,
                    InboundPacketFn on_inbound_packet);
  // Makes owner require exactly these hostnames (empty names dropped, duplicates collapsed).
  base::Error SetOwnerServers(const std::string& owner, const std::vector<std::string>& hostnames);
  std::shared_ptr<Conn> LiveConn(const std::string& hostname) const;
  bool HasLiveConn(const std::string& hostname) const;
  // The first hostname in list order whose connection is up.
  std::pair<std::shared_ptr<Conn>, std::string> AnyLiveConn(
      const std::vector<std::string>& hostnames) const;
  // Each hostname's connection, up or not; null without track.
  std::vector<std::shared_ptr<Conn>> ConnsForServers(
      const std::vector<std::string>& hostnames) const;
  std::size_t TrackCount() const;
  bool HasTrack(const std::string& hostname) const;
  int OwnerCount(const std::string& hostname) const;
  // Final: closes every connection (all at once) and stops the report.
  void Close();

  // One report now.
  void LogConnectionReport() const;

 private:
  struct ConnectionTrack {
    std::string server;
    std::set<std::string> owners;
    std::shared_ptr<Conn> conn;
    bool is_up = false;
    base::Time since;
  };
  // The report timer's view of the manager: once stopped, no report runs.
  struct ReportState {
    base::Mutex mu;
    bool stopped GUARDED_BY(mu) = false;
  };

  std::shared_ptr<Conn> NewConnLocked(const std::string& hostname) REQUIRES(mu_);
  // The reporting connection's address, read under the lock that its writer holds.
  void HandleConnectivityChanged(const std::string& hostname,
                                 const std::shared_ptr<const Conn*>& conn, bool up);
  void HandleInboundPacket(const std::string& hostname, transport::RoutedPacket packet);
  void ArmReport();

  const transport::IdentityConfig identity_;
  const ConnFactory connect_fn_;
  const std::shared_ptr<InboundPacketPool> packet_pool_;
  const logging::Logger log_;
  const std::shared_ptr<base::TimeSource> clock_;

  mutable base::SharedMutex mu_;
  ServerStateChangedFn on_server_state_changed_ GUARDED_BY(mu_);
  InboundPacketFn on_inbound_packet_ GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> hostname_set_by_owner_ GUARDED_BY(mu_);
  std::map<std::string, ConnectionTrack> tracks_by_server_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool warned_unauthenticated_ = false;

  const std::shared_ptr<ReportState> report_ = std::make_shared<ReportState>();
  std::shared_ptr<base::ClockTimer> report_timer_;  // under report_->mu
};

// Closes the connections together: all are asked first, then each is waited for.
void CloseRelayConns(const std::vector<std::shared_ptr<Conn>>& conns);

}  // namespace cv::relay
