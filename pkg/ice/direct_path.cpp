// The direct path state of a ConnDefault: candidate lists, pair formation, the choice of the
// active pair and the checks of the peer's binding requests. Everything here runs on the
// connection's strand.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/time.h"
#include "pkg/ice/conn_default.h"
#include "pkg/ice/conn_events.h"
#include "pkg/stun/attributes.h"
#include "pkg/transport/errors.h"

namespace cv::ice {
namespace {

namespace dev = conn_events;

constexpr auto kDisconnectedRTT = std::chrono::nanoseconds::max();

bool SameAddressFamily(const base::AddrPort& a, const base::AddrPort& b) {
  const base::Addr x = a.Addr().Unmap();
  const base::Addr y = b.Addr().Unmap();
  return x.IsValid() && y.IsValid() && x.Is4() == y.Is4();
}

// Endpoints a peer may not make this node send checks to.
bool IsUsableRemoteEndpoint(const base::AddrPort& endpoint) {
  const base::Addr addr = endpoint.Addr().Unmap();
  if (!addr.IsValid() || endpoint.Port() == 0) return false;
  if (addr.IsUnspecified() || addr.IsLoopback() || addr.IsMulticast()) return false;
  if (addr.Is4()) {
    const auto b = addr.As4();
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  }
  return true;
}

}  // namespace

void ConnDefault::DoStart(const AuthConfig& auth) {
  machine_.LogAction("Start");
  DoStop();
  auth_ = auth;
  auth_.EnsureRoleState();
  generation_active_ = true;
  for (const CandidateLocalPtr& local : local_candidates_) RegisterBindingReceiver(local);
}

void ConnDefault::DoStop() {
  machine_.LogAction("Stop");
  EndGeneration();
}

void ConnDefault::EndGeneration() {
  selected_ = nullptr;
  Publish(nullptr);
  for (CandidatePairPtr& pair : candidate_pairs_) ClosePair(std::move(pair));
  candidate_pairs_.clear();
  remote_candidates_.clear();
  if (generation_active_) {
    for (const CandidateLocalPtr& local : local_candidates_) {
      local->UnregisterSTUNServerByUfrag(auth_.local_ufrag).IgnoreError();  // may be gone
    }
  }
  generation_active_ = false;
}

void ConnDefault::DoClose() {
  machine_.LogAction("Close");
  if (scheduler_) {
    scheduler_->Stop();
    scheduler_.reset();
  }
  EndGeneration();
  local_candidates_.clear();
}

void ConnDefault::RegisterBindingReceiver(const CandidateLocalPtr& local) {
  std::weak_ptr<ConnDefault> weak = weak_from_this();
  std::weak_ptr<CandidateLocal> weak_local = local;
  // On the socket's reader: outside input never waits for a full queue, it is dropped.
  auto receiver = [weak, weak_local](const stun::Message& m,
                                     const base::AddrPort& from) -> base::Error {
    auto self = weak.lock();
    auto l = weak_local.lock();
    if (!self || !l) return {};
    if (!self->loop_->TryPost(std::make_shared<dev::BindingRequestEvent>(l, m, from))) {
      self->dropped_binding_requests_.fetch_add(1);
      self->Log().Debugf("Dropping STUN binding request from {}: queue full", from.String());
    }
    return {};
  };
  local->RegisterSTUNServerByUfrag(auth_.local_ufrag, receiver).IgnoreError();  // as before
}

void ConnDefault::DoAddLocalCandidate(const CandidateLocalPtr& local) {
  machine_.LogAction("Add Local Candidate");
  if (!local) return;
  local_candidates_.push_back(local);
  SortLocalCandidates();
  PrintLocalCandidates();
  if (!generation_active_) return;
  RegisterBindingReceiver(local);
  std::vector<CandidatePairPtr> pairs;
  for (const RemoteCandidatePtr& remote : remote_candidates_) {
    if (CheckRemoteCandidateNetworkAddressOverlap(*remote)) continue;
    if (CandidatePairPtr pair = CreateCandidatePair(local, remote)) pairs.push_back(pair);
  }
  AddPairsFor(std::move(pairs));
}

void ConnDefault::DoRemoveLocalCandidate(const CandidateLocalPtr& local) {
  machine_.LogAction("Remove Local Candidate");
  if (!local) return;
  std::erase_if(candidate_pairs_, [&](const CandidatePairPtr& pair) {
    if (!pair->Local()->Equal(*local)) return false;
    ClosePair(pair);
    return true;
  });
  PrintCandidatePairs();
  if (generation_active_) {
    local->UnregisterSTUNServerByUfrag(auth_.local_ufrag).IgnoreError();  // may be gone
  }
  std::erase_if(local_candidates_, [&](const CandidateLocalPtr& c) { return c->Equal(*local); });
  PrintLocalCandidates();
}

void ConnDefault::DoSetRemoteCandidates(const std::vector<RemoteCandidatePtr>& candidates) {
  machine_.LogAction("Set Remote Candidates");
  if (!generation_active_) return;
  auto in = [](const std::vector<RemoteCandidatePtr>& list, const Candidate& c) {
    return std::any_of(list.begin(), list.end(),
                       [&](const RemoteCandidatePtr& e) { return e && e->Equal(c); });
  };
  std::vector<RemoteCandidatePtr> gone;
  for (const RemoteCandidatePtr& current : remote_candidates_) {
    if (!in(candidates, *current)) gone.push_back(current);
  }
  for (const RemoteCandidatePtr& c : gone) DoRemoveRemoteCandidate(c);
  for (const RemoteCandidatePtr& c : candidates) {
    if (c && !in(remote_candidates_, *c)) DoAddRemoteCandidate(c);
  }
}

void ConnDefault::DoAddRemoteCandidate(const RemoteCandidatePtr& candidate) {
  machine_.LogAction("Add Remote Candidate");
  if (!candidate) return;
  const logging::Logger log = Log();
  const std::string text = candidate->String();
  if (!generation_active_) {
    log.Debugf("Ignoring remote candidate for dormant peer {}: {}", name_, text);
    return;
  }
  if (candidate->Type() == kCandidateTypeRelay) {
    log.Warnf("Ignoring remote relay candidate for peer {}: {}", name_, text);
    return;
  }
  if (!IsUsableRemoteEndpoint(candidate->Endpoint())) {
    log.Warnf("Ignoring remote candidate with unusable endpoint for peer {}: {}", name_, text);
    return;
  }
  for (const RemoteCandidatePtr& c : remote_candidates_) {
    if (c->Equal(*candidate)) {
      log.Debugf("Ignoring duplicate remote candidate for peer {}: {}", name_, text);
      return;
    }
  }
  std::vector<RemoteCandidatePtr> replaced;
  for (const RemoteCandidatePtr& c : remote_candidates_) {
    if (candidate->IsRedundant(*c)) {
      log.Debugf("Ignoring redundant remote candidate for peer {}: {} (redundant to {})", name_,
                 text, c->String());
      return;
    }
    if (c->IsRedundant(*candidate)) {
      log.Debugf("Replacing redundant remote candidate for peer {}: {} -> {}", name_, c->String(),
                 text);
      replaced.push_back(c);
    }
  }
  for (const RemoteCandidatePtr& c : replaced) DoRemoveRemoteCandidate(c);
  if (remote_candidates_.size() >= kMaxRemoteCandidates) {
    log.Debugf("Ignoring remote candidate for peer {} beyond the limit of {}: {}", name_,
               kMaxRemoteCandidates, text);
    return;
  }
  remote_candidates_.push_back(candidate);
  SortRemoteCandidates();
  PrintRemoteCandidates();
  if (CheckRemoteCandidateNetworkAddressOverlap(*candidate)) return;
  std::vector<CandidatePairPtr> pairs;
  for (const CandidateLocalPtr& local : local_candidates_) {
    if (CandidatePairPtr pair = CreateCandidatePair(local, candidate)) pairs.push_back(pair);
  }
  AddPairsFor(std::move(pairs));
}

void ConnDefault::DoRemoveRemoteCandidate(const RemoteCandidatePtr& candidate) {
  machine_.LogAction("Remove Remote Candidate");
  if (!candidate) return;
  std::erase_if(candidate_pairs_, [&](const CandidatePairPtr& pair) {
    if (!pair->Remote()->Equal(*candidate)) return false;
    ClosePair(pair);
    return true;
  });
  PrintCandidatePairs();
  std::erase_if(remote_candidates_,
                [&](const RemoteCandidatePtr& c) { return c->Equal(*candidate); });
  PrintRemoteCandidates();
}

void ConnDefault::AddPairsFor(std::vector<CandidatePairPtr> pairs) {
  for (CandidatePairPtr& pair : pairs) {
    if (TryAddCandidatePair(pair)) ClosePair(std::move(pair));
  }
}

bool ConnDefault::CheckRemoteCandidateNetworkAddressOverlap(const Candidate& remote) const {
  const std::string endpoint = remote.Endpoint().String();
  for (const CandidateLocalPtr& local : local_candidates_) {
    if (local->Endpoint().String() == endpoint) {
      Log().Debugf("Identical Endpoint addr, not adding pair for ({}):", remote.String());
      return true;
    }
  }
  return false;
}

CandidatePairPtr ConnDefault::CreateCandidatePair(const CandidateLocalPtr& local,
                                                  const RemoteCandidatePtr& remote) {
  if (!SameAddressFamily(local->Endpoint(), remote->Endpoint())) return nullptr;
  auto [log, stun_log] = CandidatePairLoggers(name_, *local, *remote);
  std::weak_ptr<ConnDefault> weak = weak_from_this();
  return new_pair_({.log = std::move(log),
                    .stun_log = std::move(stun_log),
                    .local_candidate = local,
                    .remote_candidate = remote,
                    .auth = auth_,
                    .timing = timing_,
                    .packet_receiver = packet_receiver_,
                    .status_change_handler =
                        [weak](const CandidatePairPtr& pair, const ConnStatus& status) {
                          auto self = weak.lock();
                          if (!self) return;
                          self->Post(std::make_shared<dev::PairStatusEvent>(
                              dev::kCandidatePairStatusChanged, pair,
                              fmt::format("{} -> {}", pair->String(), status)));
                        },
                    .strand = nullptr,
                    .now = now_});
}

base::Error ConnDefault::TryAddCandidatePair(const CandidatePairPtr& pair) {
  const logging::Logger log = Log();
  bool placed = false;
  for (CandidatePairPtr& existing : candidate_pairs_) {
    if (pair->Equal(existing.get())) {
      log.Debugf("Ignoring new candidate-pair {} (already exists)", pair->String());
      return transport::ErrAlreadyExists;
    }
    if (pair->IsRedundant(*existing)) {
      if (existing->Priority() >= pair->Priority()) {
        log.Debugf("Ignoring new candidate-pair {} (redundant to {})", pair->String(),
                   existing->String());
        return base::Error::New("is redundant");
      }
      log.Debugf("Adding new candidate-pair {} (replacing redundant {})", pair->String(),
                 existing->String());
      ClosePair(std::exchange(existing, pair));
      placed = true;
      break;
    }
  }
  if (!placed) {
    if (candidate_pairs_.size() >= kMaxCandidatePairs) {
      log.Debugf("Ignoring new candidate-pair {} (limit of {} pairs)", pair->String(),
                 kMaxCandidatePairs);
      return base::Error::New("too many candidate pairs");
    }
    log.Debugf("Adding new candidate-pair {}", pair->String());
    candidate_pairs_.push_back(pair);
  }
  SortCandidatePairs();
  PrintCandidatePairs();
  pair->ActivePair(selected_);
  // A pair this event closes may still hold the remote address on the socket.
  if (closing_.empty()) {
    OpenPair(pair);
  } else {
    opening_.push_back(pair);
  }
  return {};
}

CandidatePairPtr ConnDefault::FindCandidatePair(const Candidate& local,
                                                const Candidate& remote) const {
  for (const CandidatePairPtr& pair : candidate_pairs_) {
    if (pair->Local()->Equal(local) && pair->Remote()->Equal(remote)) return pair;
  }
  return nullptr;
}

CandidatePairPtr ConnDefault::FindOrCreateCandidatePair(const CandidateLocalPtr& local,
                                                        const RemoteCandidatePtr& remote) {
  if (!local || !remote) return nullptr;
  if (CandidatePairPtr found = FindCandidatePair(*local, *remote)) return found;
  CandidatePairPtr pair = CreateCandidatePair(local, remote);
  if (!pair) return nullptr;
  if (!TryAddCandidatePair(pair)) return pair;
  ClosePair(std::move(pair));
  return FindCandidatePair(*local, *remote);
}

CandidatePairPtr ConnDefault::DoChooseActiveCandidatePair() {
  machine_.LogAction("Choose Active Candidate Pair");
  SortCandidatePairs();
  const CandidatePairPtr previous = selected_;
  CandidatePairPtr chosen;
  if (!candidate_pairs_.empty() && candidate_pairs_.front()->Status() == kConnStatusConnected) {
    chosen = candidate_pairs_.front();
  }
  const logging::Logger log = Log();
  if (chosen) {
    const std::string remote = chosen->Remote()->Endpoint().String();
    const std::string local = chosen->Local()->Endpoint().String();
    const std::chrono::nanoseconds rtt = chosen->RTT();
    const std::string line = fmt::format("ICE connected at {} from {} with RTT {}", remote, local,
                                         base::FormatDuration(rtt));
    if (!previous) {
      log.Debug(line);
    } else if (!chosen->Equal(previous.get())) {
      const std::chrono::nanoseconds before = previous->RTT();
      if (before == kDisconnectedRTT) {
        log.Debugf("{} (previous was disconnected)", line);
      } else if (rtt < before) {
        log.Debugf("{} ({} faster)", line, base::FormatDuration(before - rtt));
      } else {
        log.Debugf("{} ({} slower)", line, base::FormatDuration(rtt - before));
      }
    }
  } else if (previous) {
    log.Debug("ICE disconnected");
  }
  if (chosen != previous) {
    for (const CandidatePairPtr& pair : candidate_pairs_) pair->ActivePair(chosen);
  }
  selected_ = chosen;
  Publish(chosen);
  PrintCandidatePairs();
  return chosen;
}

void ConnDefault::DoHandleSTUNBindingRequest(const CandidateLocalPtr& local,
                                             const stun::Message& request,
                                             const base::AddrPort& source) {
  machine_.LogAction("Handle STUN Binding Request");
  if (base::Error err = DoHandleSTUNBindingRequestWithErr(local, request, source); err) {
    Log().Warnf("Discarding received STUN binding request: {}", err);
  }
}

base::Error ConnDefault::DoHandleSTUNBindingRequestWithErr(const CandidateLocalPtr& local,
                                                           const stun::Message& request,
                                                           const base::AddrPort& source) {
  if (!generation_active_) return base::Error::New("no active ICE generation");
  CV_ASSIGN_OR_RETURN(const CheckedBindingRequest checked, CheckBindingRequest(auth_, request));
  const RoleConflictResult& resolved = checked.resolved;
  if (resolved.switched) {
    Log().Warnf("Detected STUN role conflict on {}; switching local role to {}", source.String(),
                ICEAgentRoleString(auth_.LocalRoleValue()));
  }
  if (resolved.conflict) {
    if (!local)
      return base::Error::New("cannot send role conflict response without local candidate");
    CV_ASSIGN_OR_RETURN(const stun::Message answer,
                        BuildRoleConflictResponse(request, auth_.local_password));
    if (base::Error err = local->WriteSTUNTo(answer, source, nullptr); err) {
      return base::Errorf("failed to send STUN role conflict response: {}", err);
    }
    return base::Error::New("role conflict");
  }
  stun::PriorityAttr priority;
  if (priority.GetFrom(request)) return base::Error::New("missing priority");
  RemoteCandidatePtr remote = RemoteCandidateByRemoteAddr(source);
  if (!remote) {
    Log().Debugf("New remote address detected; creating new peer-reflexive candidate for {}",
                 source.String());
    DoAddRemoteCandidate(std::make_shared<CandidateImpl>(
        CandidateImpl::Config{.type = kCandidateTypePeerReflexive,
                              .interface_name = {},
                              .endpoint = source,
                              .foundation_override = {},
                              .priority_override = priority.value}));
    // A candidate the limits refused gets no pair either.
    remote = RemoteCandidateByRemoteAddr(source);
    if (!remote) return base::Errorf("peer-reflexive candidate for {} refused", source.String());
  }
  CandidatePairPtr pair = FindOrCreateCandidatePair(local, remote);
  if (!pair) return base::Error::New("no candidate pair for STUN binding request");
  auto* answering = dynamic_cast<CandidatePairDefault*>(pair.get());
  if (!answering) return base::Error::New("unsupported candidate pair implementation");
  return answering->HandleSTUNBindingRequest(request, source);
}

ConnDefault::RemoteCandidatePtr ConnDefault::RemoteCandidateByRemoteAddr(
    const base::AddrPort& address) const {
  const std::string text = address.String();
  for (const RemoteCandidatePtr& c : remote_candidates_) {
    if (c->Endpoint().String() == text) return c;
  }
  return nullptr;
}

void ConnDefault::DoTriggerConnectivityCheck() {
  machine_.LogAction("Trigger Connectivity Check");
  for (const CandidatePairPtr& pair : candidate_pairs_) {
    if (base::Error err = pair->Probe(); err) machine_.LogError(err);
  }
}

void ConnDefault::SortLocalCandidates() {
  std::sort(local_candidates_.begin(), local_candidates_.end(),
            [](const CandidateLocalPtr& a, const CandidateLocalPtr& b) {
              return CompareLocalCandidates(*a, *b) < 0;
            });
}

void ConnDefault::SortRemoteCandidates() {
  std::sort(remote_candidates_.begin(), remote_candidates_.end(),
            [](const RemoteCandidatePtr& a, const RemoteCandidatePtr& b) {
              return CompareCandidates(*a, *b) < 0;
            });
}

void ConnDefault::SortCandidatePairs() {
  // Status, RTT and priority change on the pairs' own tasks: sort on values read once, so the
  // order stays consistent while sorting.
  struct Keyed {
    bool connected;
    std::chrono::nanoseconds rtt;
    std::uint64_t priority;
    CandidatePairPtr pair;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidate_pairs_.size());
  for (CandidatePairPtr& pair : candidate_pairs_) {
    const bool connected = pair->Status() == kConnStatusConnected;
    keyed.push_back(
        {connected, connected ? pair->RTT() : kDisconnectedRTT, pair->Priority(), std::move(pair)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tuple(!a.connected, a.rtt, ~a.priority) <
           std::tuple(!b.connected, b.rtt, ~b.priority);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) candidate_pairs_[i] = std::move(keyed[i].pair);
}

void ConnDefault::PrintLocalCandidates() const {
  const logging::Logger log = Log();
  log.Debugf("Resulting local candidates ({}):", local_candidates_.size());
  int i = 0;
  for (const CandidateLocalPtr& c : local_candidates_) {
    log.Debugf("  L{}: {} (prio: {})", ++i, c->String(), c->Priority());
  }
}

void ConnDefault::PrintRemoteCandidates() const {
  const logging::Logger log = Log();
  log.Debugf("Resulting remote candidates ({}):", remote_candidates_.size());
  int i = 0;
  for (const RemoteCandidatePtr& c : remote_candidates_) {
    log.Debugf("  R{}: {} (prio: {})", ++i, c->String(), c->Priority());
  }
}

void ConnDefault::PrintCandidatePairs() const {
  const logging::Logger log = Log();
  log.Tracef("Resulting candidate pairs ({}):", candidate_pairs_.size());
  int i = 0;
  for (const CandidatePairPtr& pair : candidate_pairs_) {
    const ConnStatus status = pair->Status();
    const bool connected = status == kConnStatusConnected;
    const std::string shown = connected && pair == selected_ ? "* " + status : status;
    const std::string rtt = connected ? fmt::format("[{:>12}]", base::FormatDuration(pair->RTT()))
                                      : std::string(14, ' ');
    log.Tracef("  CP{:02}: {:>20} {} {}", ++i, shown, rtt, pair->String());
  }
}

}  // namespace cv::ice
