#include "pkg/ice/conn_default.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "pkg/ice/conn_events.h"
#include "pkg/ice/sock.h"
#include "pkg/transport/errors.h"

namespace cv::ice {
namespace {

namespace ev = conn_events;

constexpr char kConnDown[] = "Down";
constexpr char kConnUp[] = "Up";
constexpr char kConnClosed[] = "Closed";

void CompleteAuth(AuthConfig& auth) {
  // An empty role is the default value kControlled already; only the shared state may be
  // missing.
  auth.EnsureRoleState();
}

}  // namespace

bool DirectPathSnapshot::EqualIdentity(const DirectPathSnapshot& other) const {
  if (active != other.active) return false;
  if (!active) return true;
  return local_candidate_type == other.local_candidate_type &&
         remote_candidate_type == other.remote_candidate_type &&
         local_endpoint == other.local_endpoint && remote_endpoint == other.remote_endpoint;
}

ConnDefault::ConnDefault(const DialConfig& config, Sock& sock, ConnOptions options)
    : peer_serial_(config.auth.peer_serial),
      sock_(sock.weak_from_this()),
      timing_(sock.timing()),
      packet_receiver_(config.packet_receiver),
      strand_(options.strand ? std::move(options.strand) : fsm::NewExecutorStrand()),
      new_pair_(options.new_pair ? std::move(options.new_pair)
                                 : NewCandidatePairFunc([](CandidatePairConfig c) {
                                     return CandidatePairPtr(NewCandidatePair(std::move(c)));
                                   })),
      now_(std::move(options.now)),
      log_(logging::NewInstanceLogger("Direct", config.name)),
      name_(config.name),
      auth_(config.auth) {
  CompleteAuth(auth_);
}

std::shared_ptr<ConnDefault> NewConn(const DialConfig& config, Sock& sock, ConnOptions options) {
  std::shared_ptr<ConnDefault> conn(new ConnDefault(config, sock, std::move(options)));
  conn->Log().Debugf("Dialing to peer {}", config.name);
  conn->Publish(nullptr);
  conn->Build();
  // The scheduler's timers belong to the strand; it starts there before any event is handled.
  conn->strand_->Post([weak = std::weak_ptr<ConnDefault>(conn)] {
    auto self = weak.lock();
    if (!self || self->machine_.HasTerminated()) return;
    self->scheduler_ =
        Scheduler::Start({.local_serial = self->auth_.local_serial,
                          .peer_serial = self->auth_.peer_serial,
                          .every_minute =
                              [weak](WallClock::time_point) {
                                if (auto s = weak.lock())
                                  s->Post(std::make_shared<fsm::EventSimple>(ev::kEveryMinute));
                              },
                          .every_hour = nullptr,
                          .every_day = nullptr,
                          .strand = self->strand_,
                          .now = self->now_});
  });
  return conn;
}

logging::Logger ConnDefault::Log() const {
  base::MutexLock lock(log_mu_);
  return log_;
}

// The connection's own events never wait: a flood of binding requests, dropped at the bound,
// must not hold them up.
void ConnDefault::Post(fsm::EventPtr event) { loop_->PostPastBound(std::move(event)); }

void ConnDefault::Build() {
  machine_.Logger(log_);
  loop_ = std::make_shared<fsm::StrandLoop>(machine_, strand_, weak_from_this());

  // Every handler ends by starting the closes it queued; the machine waits for them.
  auto on = [this](std::function<fsm::State(const fsm::Event&)> fn) {
    return [this, fn = std::move(fn)](const fsm::Event& e) -> fsm::Transition {
      fsm::State next = fn(e);
      FlushClosing();
      return {std::move(next), {}};
    };
  };
  auto close = on([this](const fsm::Event&) {
    DoClose();
    return fsm::State(kConnClosed);
  });
  auto start_then = [this, on](fsm::State next) {
    return on([this, next](const fsm::Event& e) {
      DoStart(static_cast<const ev::StartEvent&>(e).value);
      return next;
    });
  };
  auto stop_then = [this, on](fsm::State next) {
    return on([this, next](const fsm::Event&) {
      DoStop();
      return next;
    });
  };
  auto add_local = on([this](const fsm::Event& e) {
    DoAddLocalCandidate(static_cast<const ev::LocalCandidateEvent&>(e).value);
    return fsm::State();
  });
  auto add_remote = on([this](const fsm::Event& e) {
    DoAddRemoteCandidate(static_cast<const ev::CandidateEvent&>(e).value);
    return fsm::State();
  });
  auto binding_request = on([this](const fsm::Event& e) {
    const auto& req = static_cast<const ev::BindingRequestEvent&>(e);
    DoHandleSTUNBindingRequest(req.local, req.request, req.source);
    return fsm::State();
  });
  auto rename = on([this](const fsm::Event& e) {
    DoUpdateName(static_cast<const ev::NameEvent&>(e).value);
    return fsm::State();
  });
  // In "Up" a removal is followed by the choice; without a connected pair the path is down.
  auto then_choose = [this](bool in_up, std::function<void(const fsm::Event&)> fn) {
    return [this, in_up, fn = std::move(fn)](const fsm::Event& e) -> fsm::State {
      if (fn) fn(e);
      if (!in_up && fn) return {};
      const bool chosen = DoChooseActiveCandidatePair() != nullptr;
      if (in_up) return chosen ? fsm::State() : fsm::State(kConnDown);
      return chosen ? fsm::State(kConnUp) : fsm::State();
    };
  };
  auto remove_local = [this](const fsm::Event& e) {
    DoRemoveLocalCandidate(static_cast<const ev::LocalCandidateEvent&>(e).value);
  };
  auto set_remote = [this](const fsm::Event& e) {
    DoSetRemoteCandidates(static_cast<const ev::RemoteCandidatesEvent&>(e).value);
  };
  auto remove_remote = [this](const fsm::Event& e) {
    DoRemoveRemoteCandidate(static_cast<const ev::CandidateEvent&>(e).value);
  };

  machine_.InitialState(kConnDown)
      .On(ev::kCloseRequest, close)
      .On(ev::kStart, start_then({}))
      .On(ev::kStop, stop_then({}))
      .On(ev::kAddLocalCandidate, add_local)
      .On(ev::kRemoveLocalCandidate, on(then_choose(false, remove_local)))
      .On(ev::kSetRemoteCandidates, on(then_choose(false, set_remote)))
      .On(ev::kAddRemoteCandidate, add_remote)
      .On(ev::kRemoveRemoteCandidate, on(then_choose(false, remove_remote)))
      .On(ev::kCandidatePairStatusChanged, on(then_choose(false, nullptr)))
      .On(ev::kSTUNBindingRequest, binding_request)
      .On(ev::kUpdateName, rename)
      .Ignore(ev::kEveryMinute);

  machine_.RegularState(kConnUp)
      .On(ev::kCloseRequest, close)
      .On(ev::kStart, start_then(kConnDown))
      .On(ev::kStop, stop_then(kConnDown))
      .On(ev::kAddLocalCandidate, add_local)
      .On(ev::kRemoveLocalCandidate, on(then_choose(true, remove_local)))
      .On(ev::kSetRemoteCandidates, on(then_choose(true, set_remote)))
      .On(ev::kAddRemoteCandidate, add_remote)
      .On(ev::kRemoveRemoteCandidate, on(then_choose(true, remove_remote)))
      .On(ev::kCandidatePairStatusChanged, on(then_choose(true, nullptr)))
      .On(ev::kSTUNBindingRequest, binding_request)
      .On(ev::kUpdateName, rename)
      .On(ev::kEveryMinute, on([this](const fsm::Event&) {
            DoTriggerConnectivityCheck();
            return fsm::State();
          }));

  machine_.TerminalState(kConnClosed).IgnoreOtherEvents();
}

void ConnDefault::PostEvent(ConnEvent event) {
  const char* type = event.type == ConnEventType::kAddLocalCandidate ? ev::kAddLocalCandidate
                                                                     : ev::kRemoveLocalCandidate;
  std::string text = event.candidate ? event.candidate->String() : std::string();
  Post(
      std::make_shared<ev::LocalCandidateEvent>(type, std::move(event.candidate), std::move(text)));
}

void ConnDefault::Start(const AuthConfig& auth) {
  AuthConfig completed = auth;
  CompleteAuth(completed);
  std::string text = fmt::format("{} -> {}", completed.local_ufrag, completed.peer_ufrag);
  Post(std::make_shared<ev::StartEvent>(ev::kStart, std::move(completed), std::move(text)));
}

void ConnDefault::Stop() { Post(std::make_shared<fsm::EventSimple>(ev::kStop)); }

void ConnDefault::AddRemoteCandidate(std::shared_ptr<Candidate> candidate) {
  std::string text = candidate ? candidate->String() : std::string();
  Post(std::make_shared<ev::CandidateEvent>(ev::kAddRemoteCandidate, std::move(candidate),
                                            std::move(text)));
}

void ConnDefault::SetRemoteCandidates(std::vector<std::shared_ptr<Candidate>> candidates) {
  std::string text = fmt::format("{}", candidates.size());
  Post(std::make_shared<ev::RemoteCandidatesEvent>(ev::kSetRemoteCandidates, std::move(candidates),
                                                   std::move(text)));
}

void ConnDefault::RemoveRemoteCandidate(std::shared_ptr<Candidate> candidate) {
  std::string text = candidate ? candidate->String() : std::string();
  Post(std::make_shared<ev::CandidateEvent>(ev::kRemoveRemoteCandidate, std::move(candidate),
                                            std::move(text)));
}

void ConnDefault::UpdateName(const std::string& name) {
  Post(std::make_shared<ev::NameEvent>(ev::kUpdateName, name, name));
}

base::Error ConnDefault::Close() {
  Log().Debug("Closing");
  const bool first = !closed_.exchange(true);
  if (first) Post(std::make_shared<fsm::EventSimple>(ev::kCloseRequest));
  loop_->Wait();
  {
    base::MutexLock lock(pairs_closing_mu_);
    pairs_closed_cv_.Wait(lock,
                          [this]() REQUIRES(pairs_closing_mu_) { return pairs_closing_ == 0; });
  }
  if (first) {
    if (auto sock = sock_.lock()) sock->RemovePeerConn(shared_from_this());
    Log().Debug("Closed");
  }
  return {};
}

void ConnDefault::Publish(CandidatePairPtr pair) {
  selected_path_.store(
      std::make_shared<const SelectedPathSnapshot>(SelectedPathSnapshot{std::move(pair)}));
}

CandidatePairPtr ConnDefault::SelectedCandidatePair() const { return selected_path_.load()->pair; }

std::pair<std::size_t, base::Error> ConnDefault::WriteBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  if (!closed_.load()) {
    const std::shared_ptr<const SelectedPathSnapshot> path = selected_path_.load();
    if (path->pair && path->pair->Status() == kConnStatusConnected) {
      return path->pair->WriteBatch(packets);
    }
  }
  return {0, transport::ErrNoDirectPath};
}

std::pair<bool, CandidateType> ConnDefault::GetStatus() const {
  if (!closed_.load()) {
    const std::shared_ptr<const SelectedPathSnapshot> path = selected_path_.load();
    if (path->pair && path->pair->Status() == kConnStatusConnected) {
      return {true, path->pair->Local()->Type()};
    }
  }
  return {false, 0};
}

transport::ActivePathInfo ConnDefault::ActivePathInfo() const {
  const CandidatePairPtr pair = SelectedCandidatePair();
  if (!pair) return {std::string(transport::kActivePathNone), {}};
  return {std::string(transport::kActivePathDirect), pair->Remote()->Endpoint().String()};
}

DirectPathSnapshot ConnDefault::DirectPathSnapshot() const {
  const CandidatePairPtr pair = SelectedCandidatePair();
  if (!pair) return {};
  return {.active = true,
          .local_candidate_type = pair->Local()->Type(),
          .remote_candidate_type = pair->Remote()->Type(),
          .local_endpoint = pair->Local()->Endpoint().String(),
          .remote_endpoint = pair->Remote()->Endpoint().String(),
          .rtt = pair->RTT()};
}

void ConnDefault::DoUpdateName(const std::string& name) {
  machine_.LogAction("Update Name");
  if (name.empty() || name == name_) return;
  name_ = name;
  logging::Logger log = logging::NewInstanceLogger("Direct", name);
  machine_.Logger(log);
  {
    base::MutexLock lock(log_mu_);
    log_ = std::move(log);
  }
  for (const CandidatePairPtr& pair : candidate_pairs_) {
    if (auto* renamable = dynamic_cast<CandidatePairDefault*>(pair.get())) {
      renamable->UpdatePeerName(name);
    }
  }
}

void ConnDefault::ClosePair(CandidatePairPtr pair) { closing_.push_back(std::move(pair)); }

void ConnDefault::FlushClosing() {
  // A pair queued for opening and closed by the same event never opens.
  std::erase_if(opening_, [this](const CandidatePairPtr& pair) {
    return std::find(closing_.begin(), closing_.end(), pair) != closing_.end();
  });
  if (closing_.empty()) return;
  std::vector<CandidatePairPtr> closing;
  closing.swap(closing_);
  {
    base::MutexLock lock(pairs_closing_mu_);
    pairs_closing_ += closing.size();
    // Opened only once every closing pair has left the socket: a replacement pair claims the
    // same remote address there.
    opening_after_close_.insert(opening_after_close_.end(), opening_.begin(), opening_.end());
  }
  opening_.clear();
  // The strand never waits: the next event is handled once every pair's tasks have ended.
  loop_->Pause();
  for (const CandidatePairPtr& pair : closing) {
    pair->CloseThen([self = shared_from_this()] { self->OnPairClosed(); });
  }
}

void ConnDefault::OpenPair(const CandidatePairPtr& pair) {
  pair->Open();
  if (base::Error err = pair->Probe(); err) Log().Errorf("{}: {}", pair->String(), err);
}

void ConnDefault::OnPairClosed() {
  std::vector<CandidatePairPtr> opening;
  {
    base::MutexLock lock(pairs_closing_mu_);
    if (--pairs_closing_ != 0) return;
    opening.swap(opening_after_close_);
  }
  for (const CandidatePairPtr& pair : opening) OpenPair(pair);
  pairs_closed_cv_.NotifyAll();
  loop_->Resume();
}

}  // namespace cv::ice
