#include "pkg/ice/sock.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "pkg/ice/conn_default.h"
#include "pkg/transport/errors.h"
#include "pkg/utils/udp_port.h"

namespace cv::ice {
namespace {

constexpr int kSnapshotQueue = 8;

// The IP of an endpoint, as the removal line prints it.
std::string EndpointHostForLog(const base::AddrPort& endpoint) { return endpoint.Addr().String(); }

}  // namespace

Sock::Sock(std::string serial, stun::Timing timing, SockOptions options)
    : serial_(std::move(serial)),
      timing_(timing),
      options_(std::move(options)),
      log_(logging::NewLogger("Direct")) {
  if (!options_.new_conn) {
    options_.new_conn = [](const DialConfig& c, Sock& sock) -> base::Result<std::shared_ptr<Conn>> {
      return std::shared_ptr<Conn>(NewConn(c, sock));
    };
  }
  if (!options_.new_host) {
    options_.new_host = [](CandidateLocalHost::Options o) -> base::Result<CandidateLocalPtr> {
      CV_ASSIGN_OR_RETURN(auto host, CandidateLocalHost::New(std::move(o)));
      return CandidateLocalPtr(std::move(host));
    };
  }
  if (!options_.port_free) options_.port_free = utils::IsUDPPortFree;
}

std::shared_ptr<Sock> Sock::New(std::string serial, std::optional<stun::Timing> timing,
                                SockOptions options) {
  return std::shared_ptr<Sock>(
      new Sock(std::move(serial), timing.value_or(stun::DefaultTiming), std::move(options)));
}

Sock::~Sock() {
  if (IsOpen()) Close().IgnoreError();  // nobody is left to be told
}

base::Error Sock::Listen(SockListenConfig config) {
  std::vector<CandidateLocalPtr> removed;
  std::uint64_t queued = 0;
  {
    base::MutexLock lock(mu_);
    if (!options_.port_free(config.port)) return transport::ErrPortInUse;
    if (listen_config_) return transport::ErrAlreadyOpen;
    listen_config_ = std::move(config);
    const auto& networking = listen_config_->networking;
    if (networking) {
      removed = ReconcileLocked(networking->Snapshot());
      auto [ctx, cancel] = base::WithCancel(base::Background());
      auto [queue, stop] = networking->Subscribe(ctx, kSnapshotQueue);
      snapshot_cancel_ = [cancel = cancel, stop = stop] {
        cancel();
        stop();
      };
      watcher_ = std::jthread([this, queue = queue, stop = stop] {
        base::SetThreadName("ice-if-watch");
        Watch(queue, stop);
      });
    } else {
      log_.Warn(
          "No platform networking manager configured; direct ICE host candidates will not be "
          "discovered");
    }
    log_.Infof("Data channel available on UDP/{}", listen_config_->port);
    queued = QueuedLocked();
  }
  Deliver();
  CloseRemoved(removed, queued);
  return {};
}

void Sock::Watch(base::ChanPtr<platnet::Snapshot> queue, platnet::StopFunc stop) {
  while (std::optional<platnet::Snapshot> snapshot = queue->Recv()) {
    UpdateLocalHostCandidatesFromSnapshot(*snapshot);
  }
  stop();
}

base::Error Sock::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<CandidateLocalPtr> hosts;
  platnet::StopFunc cancel;
  std::jthread watcher;
  {
    base::MutexLock lock(mu_);
    if (!listen_config_) return transport::ErrNotOpen;
    for (auto& [serial, conn] : peer_conn_map_by_serial_) conns.push_back(conn);
    hosts = std::move(local_host_candidates_);
    cancel = std::move(snapshot_cancel_);
    watcher = std::move(watcher_);
    listen_config_.reset();
    local_host_candidates_.clear();
    snapshot_cancel_ = nullptr;
    peer_conn_map_by_serial_.clear();
    local_candidate_ids_.clear();
    next_local_candidate_id_ = 0;
  }
  if (cancel) cancel();
  if (watcher.joinable()) {
    if (watcher.get_id() == std::this_thread::get_id()) {
      watcher.detach();
    } else {
      watcher.join();
    }
  }
  base::Error first;
  for (const auto& conn : conns) {
    if (base::Error err = conn->Close(); err && !first) first = err;
  }
  for (const auto& host : hosts) {
    if (base::Error err = host->Close(); err && !first) first = err;
  }
  return first;
}

base::Error Sock::SetSTUNServerURLs(std::vector<std::string> urls) {
  base::MutexLock lock(mu_);
  if (!listen_config_) return transport::ErrNotOpen;
  listen_config_->stun_server_urls = urls;
  for (const auto& host : local_host_candidates_) {
    host->SetSTUNServerURLs(urls).IgnoreError();  // a host only stores them
  }
  return {};
}

void Sock::SetReadHost(std::shared_ptr<transport::ReadHost> host) {
  base::MutexLock lock(mu_);
  read_host_ = std::move(host);
  for (const auto& candidate : local_host_candidates_) candidate->SetReadHost(read_host_);
}

std::vector<CandidateLocalPtr> Sock::GetLocalCandidates() const {
  base::ReaderLock lock(mu_);
  std::vector<CandidateLocalPtr> out;
  for (const auto& host : local_host_candidates_) {
    for (auto& c : host->Candidates()) out.push_back(std::move(c));
  }
  return out;
}

std::vector<LocalCandidateDelta> Sock::GetLocalCandidateDeltasSnapshot() const {
  base::ReaderLock lock(mu_);
  std::vector<LocalCandidateDelta> out;
  if (!listen_config_) return out;
  for (auto& a : AnnouncedLocked()) {
    out.push_back({kLocalCandidateAdded, a.id, std::move(a.candidate)});
  }
  return out;
}

std::vector<Sock::Announced> Sock::AnnouncedLocked() const {
  std::vector<Announced> out;
  for (const auto& host : local_host_candidates_) {
    for (auto& c : host->Candidates()) {
      auto it = local_candidate_ids_.find(c.get());
      if (it != local_candidate_ids_.end()) out.push_back({std::move(c), it->second.id});
    }
  }
  return out;
}

base::Result<std::shared_ptr<Conn>> Sock::Dial(const DialConfig& config) {
  const std::string& serial = config.auth.peer_serial;
  {
    base::ReaderLock lock(mu_);
    if (!listen_config_) return transport::ErrNotOpen;
    if (peer_conn_map_by_serial_.contains(serial)) return transport::ErrAlreadyExists;
  }
  CV_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, options_.new_conn(config, *this));
  base::Error refused;
  {
    base::MutexLock lock(mu_);
    if (!listen_config_) {
      refused = transport::ErrNotOpen;
    } else if (peer_conn_map_by_serial_.contains(serial)) {
      refused = transport::ErrAlreadyExists;
    } else {
      peer_conn_map_by_serial_.emplace(serial, conn);
      // A companion the host lists but has not reported yet comes with its report.
      for (auto& a : AnnouncedLocked()) {
        QueueLocked([conn, c = std::move(a.candidate)] {
          conn->PostEvent({ConnEventType::kAddLocalCandidate, c});
        });
      }
    }
  }
  if (refused) {
    conn->Close().IgnoreError();  // the refusal is what the caller needs
    return refused;
  }
  Deliver();
  return conn;
}

void Sock::RemovePeerConn(const std::shared_ptr<Conn>& conn) {
  base::MutexLock lock(mu_);
  auto it = peer_conn_map_by_serial_.find(conn->PeerSerial());
  if (it != peer_conn_map_by_serial_.end() && it->second == conn) {
    peer_conn_map_by_serial_.erase(it);
  }
}

std::shared_ptr<Conn> Sock::GetConn(const std::string& peer_serial) const {
  base::ReaderLock lock(mu_);
  auto it = peer_conn_map_by_serial_.find(peer_serial);
  return it == peer_conn_map_by_serial_.end() ? nullptr : it->second;
}

bool Sock::IsOpen() const {
  base::ReaderLock lock(mu_);
  return listen_config_.has_value();
}

void Sock::UpdateLocalHostCandidatesFromSnapshot(const platnet::Snapshot& snapshot) {
  std::vector<CandidateLocalPtr> removed;
  std::uint64_t queued = 0;
  {
    base::MutexLock lock(mu_);
    if (!listen_config_) return;
    log_.Trace("Updating local interfaces from underlay snapshot...");
    removed = ReconcileLocked(snapshot);
    queued = QueuedLocked();
  }
  Deliver();
  CloseRemoved(removed, queued);
}

std::vector<CandidateLocalPtr> Sock::ReconcileLocked(const platnet::Snapshot& snapshot) {
  const SockListenConfig& config = *listen_config_;
  std::vector<InterfaceEndpoint> endpoints;
  for (const InterfaceAddress& address :
       InterfaceAddressesFromSnapshot(snapshot, config.interface_filter, config.address_filter)) {
    auto endpoint = NewInterfaceEndpoint(address, config.port);
    if (!endpoint.ok()) {
      log_.Errorf("Error generating local endpoint for {}: {}", address.address,
                  endpoint.error().Message());
      continue;
    }
    endpoints.push_back(std::move(endpoint).value());
  }
  auto has_text = [](const auto& list, const std::string& text, auto endpoint_of) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& e) { return endpoint_of(e).String() == text; });
  };

  bool changed = false;
  std::vector<LocalCandidateDelta> deltas;
  std::vector<CandidateLocalPtr> next;
  std::vector<CandidateLocalPtr> removed;
  for (const CandidateLocalPtr& host : local_host_candidates_) {
    if (has_text(endpoints, host->Endpoint().String(),
                 [](const InterfaceEndpoint& e) { return e.endpoint; })) {
      next.push_back(host);
      continue;
    }
    log_.Infof("Removing interface address {}:{}", host->InterfaceName(),
               EndpointHostForLog(host->Endpoint()));
    WithdrawHostLocked(host, deltas);
    removed.push_back(host);
    changed = true;
  }
  for (const InterfaceEndpoint& e : endpoints) {
    if (has_text(next, e.endpoint.String(),
                 [](const CandidateLocalPtr& c) { return c->Endpoint(); })) {
      continue;
    }
    log_.Infof("Adding interface address {}:{}", e.interface_address.interface_name,
               e.interface_address.address);
    auto host = options_.new_host({
        .interface_name = e.interface_address.interface_name,
        .address = e.endpoint,
        .stun_server_urls = config.stun_server_urls,
        .tunnel_mtu = config.tunnel_mtu,
        .timing = timing_,
        .logger = std::nullopt,
        .observer =
            [weak = weak_from_this()](const CandidateLocalPtr& base, const CandidateLocalPtr& added,
                                      const CandidateLocalPtr& gone) {
              if (auto self = weak.lock()) self->OnObserved(base, added, gone);
            },
        .runtime = {},
    });
    if (!host.ok()) {
      log_.Errorf("Error creating local socket for {}: {}", e.endpoint.String(),
                  host.error().Message());
      continue;
    }
    (*host)->Open();
    if (read_host_) (*host)->SetReadHost(read_host_);
    for (const CandidateLocalPtr& c : (*host)->Candidates()) {
      PostToConnsLocked(ConnEventType::kAddLocalCandidate, c);
      deltas.push_back({kLocalCandidateAdded, IdentifyLocked(c), c});
    }
    next.push_back(*host);
    changed = true;
  }
  local_host_candidates_ = std::move(next);
  if (!changed) log_.Trace("No local interface changes");
  ReportLocked(std::move(deltas));
  return removed;
}

void Sock::WithdrawHostLocked(const CandidateLocalPtr& host,
                              std::vector<LocalCandidateDelta>& deltas) {
  // What the host lists now, and whatever was announced with it as base: a server-reflexive
  // candidate bound to the host's own address is announced but not listed.
  std::vector<CandidateLocalPtr> gone = host->Candidates();
  for (const auto& [key, announced] : local_candidate_ids_) {
    const auto base = announced.candidate->Base();
    if (base.get() == host.get() &&
        std::find(gone.begin(), gone.end(), announced.candidate) == gone.end()) {
      gone.push_back(announced.candidate);
    }
  }
  for (const CandidateLocalPtr& c : gone) {
    PostToConnsLocked(ConnEventType::kRemoveLocalCandidate, c);
    if (auto it = local_candidate_ids_.find(c.get()); it != local_candidate_ids_.end()) {
      deltas.push_back({kLocalCandidateRemoved, it->second.id, c});
      local_candidate_ids_.erase(it);
    }
  }
}

bool Sock::IsHostLocked(const CandidateLocal* base) const {
  return std::any_of(local_host_candidates_.begin(), local_host_candidates_.end(),
                     [base](const CandidateLocalPtr& h) { return h.get() == base; });
}

void Sock::PostToConnsLocked(ConnEventType type, const CandidateLocalPtr& candidate) {
  for (const auto& [serial, conn] : peer_conn_map_by_serial_) {
    QueueLocked([conn = conn, type, candidate] { conn->PostEvent({type, candidate}); });
  }
}

std::uint64_t Sock::IdentifyLocked(const CandidateLocalPtr& candidate) {
  auto [it, added] = local_candidate_ids_.try_emplace(candidate.get(), Announced{candidate, 0});
  if (added) it->second.id = ++next_local_candidate_id_;
  return it->second.id;
}

void Sock::ReportLocked(std::vector<LocalCandidateDelta> deltas) {
  if (deltas.empty() || !listen_config_->local_candidate_delta) return;
  QueueLocked([this, fn = listen_config_->local_candidate_delta, deltas = std::move(deltas)] {
    fn(*this, deltas);
  });
}

void Sock::QueueLocked(Delivery delivery) {
  base::MutexLock lock(outbox_mu_);
  outbox_.push_back(std::move(delivery));
  ++queued_;
}

std::uint64_t Sock::QueuedLocked() {
  base::MutexLock lock(outbox_mu_);
  return queued_;
}

void Sock::Deliver() {
  base::MutexLock lock(outbox_mu_);
  // One thread delivers at a time, in queue order; the others leave theirs to it.
  if (delivering_) return;
  delivering_ = true;
  while (!outbox_.empty()) {
    Delivery delivery = std::move(outbox_.front());
    outbox_.pop_front();
    lock.Unlock();
    delivery();
    lock.Lock();
    ++delivered_;
    delivered_cv_.NotifyAll();
  }
  delivering_ = false;
}

void Sock::CloseRemoved(const std::vector<CandidateLocalPtr>& hosts, std::uint64_t queued) {
  if (hosts.empty()) return;
  base::AssertMayBlock("closing removed host candidates");
  {
    // The connections hear of the removal before the socket goes, also when another thread
    // delivers it.
    base::MutexLock lock(outbox_mu_);
    delivered_cv_.Wait(lock, [&]() REQUIRES(outbox_mu_) { return delivered_ >= queued; });
  }
  // Their results change nothing: the addresses are gone.
  for (const CandidateLocalPtr& host : hosts) host->Close().IgnoreError();
}

void Sock::OnObserved(const CandidateLocalPtr& base, const CandidateLocalPtr& added,
                      const CandidateLocalPtr& removed) {
  {
    base::MutexLock lock(mu_);
    if (!listen_config_ || !IsHostLocked(base.get())) return;
    if (added) {
      // Announced already when its host was opened with it listed.
      if (local_candidate_ids_.contains(added.get())) return;
      PostToConnsLocked(ConnEventType::kAddLocalCandidate, added);
      ReportLocked({{kLocalCandidateAdded, IdentifyLocked(added), added}});
    } else if (removed) {
      PostToConnsLocked(ConnEventType::kRemoveLocalCandidate, removed);
      if (auto it = local_candidate_ids_.find(removed.get()); it != local_candidate_ids_.end()) {
        ReportLocked({{kLocalCandidateRemoved, it->second.id, removed}});
        local_candidate_ids_.erase(it);
      }
    }
  }
  Deliver();
}

}  // namespace cv::ice
