// Sock: the node's overlay UDP sockets for direct peer paths. While open it keeps one host
// candidate per usable interface address, all on the overlay port, follows the host's
// interfaces through the network manager, and keeps one ICE connection per peer. It numbers the
// local candidates it announces and reports them to its owner as deltas.
//
// Events to connections and the delta callback are queued under the set's lock and delivered
// after it is released, in the order they were queued, by one thread at a time: a full connection
// queue or a slow callback never holds the lock, and a server-reflexive candidate reporting from
// its task never waits for a thread that holds it. A removed host candidate is closed by the
// thread that removed it, once the events queued before have been delivered: never by a
// candidate's task that happens to deliver, since the close waits for that candidate's task.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/candidate_host.h"
#include "pkg/ice/conn.h"
#include "pkg/ice/interface_address.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/stun/timing.h"
#include "pkg/transport/read_host.h"

namespace cv::ice {

using LocalCandidateDeltaFn =
    std::function<void(Sock& sock, const std::vector<LocalCandidateDelta>& deltas)>;

struct SockListenConfig {
  std::uint16_t port = 0;
  int tunnel_mtu = 0;
  std::shared_ptr<platnet::Manager> networking;  // none: no host candidates
  InterfaceFilterFn interface_filter;
  AddressFilterFn address_filter;
  std::vector<std::string> stun_server_urls;
  LocalCandidateDeltaFn local_candidate_delta;
};

// Makes an unopened host candidate; the default is CandidateLocalHost::New.
using NewHostCandidateFunc =
    std::function<base::Result<CandidateLocalPtr>(CandidateLocalHost::Options options)>;

struct SockOptions {
  NewConnFunc new_conn;  // none: NewConn
  NewHostCandidateFunc new_host;
  std::function<bool(std::uint16_t port)> port_free;  // none: utils::IsUDPPortFree
};

class Sock : public std::enable_shared_from_this<Sock> {
 public:
  // A closed set; without timing, the default.
  static std::shared_ptr<Sock> New(std::string serial, std::optional<stun::Timing> timing,
                                   SockOptions options = {});
  ~Sock();
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  // "port is already in use" (tested first), "already open".
  base::Error Listen(SockListenConfig config);
  // "not open"; else closes every connection, then every host candidate, and returns the first
  // error. No removal is reported.
  base::Error Close();
  base::Error SetSTUNServerURLs(std::vector<std::string> urls);
  // Hands the reading of every host candidate's socket, now and later ones, to host; none gives
  // it back to their own readers. Kept across Close and Listen.
  void SetReadHost(std::shared_ptr<transport::ReadHost> host);
  std::vector<CandidateLocalPtr> GetLocalCandidates() const;
  // One added delta per current local candidate that has an identifier.
  std::vector<LocalCandidateDelta> GetLocalCandidateDeltasSnapshot() const;
  // "not open", "already exists" (also when raced while the connection was made, which is then
  // closed). The connection is told of the current candidates that have been announced; one
  // that its host lists before its report has reached the set comes with that report.
  base::Result<std::shared_ptr<Conn>> Dial(const DialConfig& config);
  // Only when the map still holds this connection under its peer serial.
  void RemovePeerConn(const std::shared_ptr<Conn>& conn);
  std::shared_ptr<Conn> GetConn(const std::string& peer_serial) const;
  bool IsOpen() const;
  const stun::Timing& timing() const { return timing_; }

  // One reconciliation against the snapshot (the watcher runs it for every published one).
  void UpdateLocalHostCandidatesFromSnapshot(const platnet::Snapshot& snapshot);

 private:
  struct Announced {
    CandidateLocalPtr candidate;
    std::uint64_t id;
  };
  using Delivery = std::function<void()>;

  Sock(std::string serial, stun::Timing timing, SockOptions options);
  // Returns the host candidates it took out, for the caller to close with CloseRemoved.
  std::vector<CandidateLocalPtr> ReconcileLocked(const platnet::Snapshot& snapshot) REQUIRES(mu_);
  bool IsHostLocked(const CandidateLocal* base) const REQUIRES(mu_);
  // The current local candidates that have an identifier, in candidate order: what the owner
  // and the connections have been told of.
  std::vector<Announced> AnnouncedLocked() const REQUIRES_SHARED(mu_);
  // Withdraws every candidate announced with host as base, and its current candidates.
  void WithdrawHostLocked(const CandidateLocalPtr& host, std::vector<LocalCandidateDelta>& deltas)
      REQUIRES(mu_);
  void PostToConnsLocked(ConnEventType type, const CandidateLocalPtr& candidate) REQUIRES(mu_);
  std::uint64_t IdentifyLocked(const CandidateLocalPtr& candidate) REQUIRES(mu_);
  void ReportLocked(std::vector<LocalCandidateDelta> deltas) REQUIRES(mu_);
  void QueueLocked(Delivery delivery) REQUIRES(mu_);
  // How many deliveries have been queued so far.
  std::uint64_t QueuedLocked() REQUIRES(mu_);
  void Deliver();
  // Waits until the first `queued` deliveries have been made, then closes the hosts. Not on an
  // executor thread.
  void CloseRemoved(const std::vector<CandidateLocalPtr>& hosts, std::uint64_t queued);
  void OnObserved(const CandidateLocalPtr& base, const CandidateLocalPtr& added,
                  const CandidateLocalPtr& removed);
  void Watch(base::ChanPtr<platnet::Snapshot> queue, platnet::StopFunc stop);

  const std::string serial_;
  const stun::Timing timing_;
  SockOptions options_;
  logging::Logger log_;

  mutable base::SharedMutex mu_;  // guards the fields below
  std::optional<SockListenConfig> listen_config_;
  std::vector<CandidateLocalPtr> local_host_candidates_;
  platnet::StopFunc snapshot_cancel_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Conn>> peer_conn_map_by_serial_;
  std::map<const CandidateLocal*, Announced> local_candidate_ids_;
  std::uint64_t next_local_candidate_id_ = 0;
  std::shared_ptr<transport::ReadHost> read_host_;
  std::jthread watcher_;

  base::Mutex outbox_mu_;  // taken inside mu_, never the other way round
  base::CondVar delivered_cv_;
  std::deque<Delivery> outbox_ GUARDED_BY(outbox_mu_);
  std::uint64_t queued_ GUARDED_BY(outbox_mu_) = 0;
  std::uint64_t delivered_ GUARDED_BY(outbox_mu_) = 0;
  bool delivering_ GUARDED_BY(outbox_mu_) = false;
};

}  // namespace cv::ice
