#include "pkg/ice/candidate_pair.h"

#include <fmt/format.h>

#include <future>
#include <limits>
#include <random>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/time.h"
#include "logging/level.h"
#include "pkg/stun/attributes.h"

namespace cv::ice {
namespace {

constexpr char kPairDown[] = "Down";
constexpr char kPairWaiting[] = "Waiting";
constexpr char kPairInProgress[] = "In-Progress";
constexpr char kPairSucceeded[] = "Succeeded";
constexpr char kPairRefreshing[] = "Refreshing";
constexpr char kPairClosed[] = "Closed";

constexpr char kLowerLayerUp[] = "Lower Layer Up";
constexpr char kPairCloseRequest[] = "Close Request";
constexpr char kTrigger[] = "Trigger";
constexpr char kRequest[] = "Request";
constexpr char kPairTimeout[] = "Timeout";
constexpr char kEveryMinute[] = "Every Minute";
constexpr char kEveryHour[] = "Every Hour";
constexpr char kActivePairChanged[] = "Active Pair Changed";
constexpr char kPairSuccess[] = "Success";
constexpr char kPairFailure[] = "Failure";
// A signed 487 answer to one of this pair's checks: check again in the other role.
constexpr char kRoleConflict[] = "Role Conflict";

constexpr auto kNotConnectedRTT = std::chrono::nanoseconds::max();

struct ActivePairChangedEvent : fsm::Event {
  explicit ActivePairChangedEvent(CandidatePairPtr p) : pair(std::move(p)) {}
  fsm::EventType Type() const override { return kActivePairChanged; }
  std::string String() const override {
    if (!pair) return fmt::format("{} (no active pair)", kActivePairChanged);
    return fmt::format("{} (active pair: {})", kActivePairChanged, pair->String());
  }
  bool Silent() const override { return false; }
  CandidatePairPtr pair;
};

struct PairSuccessEvent : fsm::Event {
  PairSuccessEvent(base::AddrPort mapped, std::chrono::nanoseconds r)
      : mapped_address(std::move(mapped)), rtt(r) {}
  fsm::EventType Type() const override { return kPairSuccess; }
  std::string String() const override {
    return fmt::format("{} (mappedAddress: {}, rtt: {})", kPairSuccess, mapped_address.String(),
                       base::FormatDuration(rtt));
  }
  bool Silent() const override { return false; }
  base::AddrPort mapped_address;
  std::chrono::nanoseconds rtt;
};

struct PairFailureEvent : fsm::Event {
  explicit PairFailureEvent(base::Error e) : err(std::move(e)) {}
  fsm::EventType Type() const override { return kPairFailure; }
  std::string String() const override {
    return fmt::format("{} ({})", kPairFailure, err.Message());
  }
  bool Silent() const override { return false; }
  base::Error err;
};

// Uniform in [nominal / 2, nominal * 3 / 2).
std::chrono::nanoseconds PairJitter(std::chrono::nanoseconds nominal) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto n = nominal.count();
  if (n <= 0) return nominal;
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  return std::chrono::nanoseconds(n / 2 + dist(rng));
}

bool IsVerifiedRoleConflict(const stun::BindingRes& res, std::string_view password) {
  if (!res.msg || res.msg->Class() != stun::Class::kError) return false;
  stun::ErrorCodeAttr code;
  return !code.GetFrom(*res.msg) && code.code == stun::kRoleConflictCode &&
         !res.msg->CheckMessageIntegrity(password);
}

}  // namespace

std::pair<logging::Logger, logging::Logger> CandidatePairLoggers(const std::string& peer_name,
                                                                 const Candidate& local,
                                                                 const Candidate& remote) {
  const std::string l = local.Endpoint().String();
  const std::string r = remote.Endpoint().String();
  return {logging::NewInstanceLogger("Direct", fmt::format("{} | Pair {}-{}", peer_name, l, r)),
          logging::NewInstanceLogger("STUN", fmt::format("{} | STUN {}-{}", peer_name, l, r))};
}

CandidatePairDefault::CandidatePairDefault(CandidatePairConfig config)
    : local_(std::move(config.local_candidate)),
      remote_(std::move(config.remote_candidate)),
      remote_endpoint_(remote_->Endpoint()),
      auth_([&] {
        AuthConfig auth = std::move(config.auth);
        auth.EnsureRoleState();
        return auth;
      }()),
      timing_(config.timing.value_or(stun::DefaultTiming)),
      packet_receiver_(std::move(config.packet_receiver)),
      status_change_handler_(std::move(config.status_change_handler)),
      strand_(config.strand ? std::move(config.strand) : fsm::NewExecutorStrand()),
      now_(std::move(config.now)) {
  const std::string instance =
      fmt::format("{}-{}", local_->Endpoint().String(), remote_endpoint_.String());
  log_ = config.log ? *config.log : logging::NewInstanceLogger("Direct", instance);
  stun_log_ = config.stun_log ? *config.stun_log : logging::NewInstanceLogger("STUN", instance);
}

std::shared_ptr<CandidatePairDefault> NewCandidatePair(CandidatePairConfig config) {
  std::shared_ptr<CandidatePairDefault> pair(new CandidatePairDefault(std::move(config)));
  pair->Build();
  return pair;
}

logging::Logger CandidatePairDefault::Log() const {
  base::MutexLock lock(log_mu_);
  return log_;
}

logging::Logger CandidatePairDefault::STUNLog() const {
  base::MutexLock lock(log_mu_);
  return stun_log_;
}

void CandidatePairDefault::Post(const char* name) {
  loop_->Post(std::make_shared<fsm::EventSimple>(name));
}

void CandidatePairDefault::Build() {
  const logging::Level trace = logging::kTraceLevel;
  machine_.Logger(log_).LogLevels({trace, trace, trace});
  loop_ = std::make_shared<fsm::StrandLoop>(machine_, strand_, weak_from_this());

  auto record = [this](const fsm::Event& e) -> fsm::Transition {
    const auto& changed = static_cast<const ActivePairChangedEvent&>(e);
    active_ = changed.pair;
    has_active_ = changed.pair != nullptr;
    return {};
  };
  // A check in the states that have none running; the state moves only when it went out.
  auto check = [this](const fsm::Event&) -> fsm::Transition {
    if (base::Error err = SendRequest(); err) {
      machine_.LogError(err);
      return {};
    }
    return {kPairInProgress, {}};
  };
  auto check_when = [check](bool want_active, const CandidatePairDefault* self) {
    return [check, want_active, self](const fsm::Event& e) -> fsm::Transition {
      if (self->has_active_ != want_active) return {};
      return check(e);
    };
  };
  auto close = [this](bool cancel) {
    return [this, cancel](const fsm::Event&) -> fsm::Transition {
      if (base::Error err = UnregisterWithLowerLayer(); err) machine_.LogError(err);
      StopScheduler();
      if (cancel) {
        CancelRequest();
      } else {
        StopRefreshTimer();
      }
      return {kPairClosed, {}};
    };
  };
  // In "In-Progress": the running check gives way to a new one.
  auto recheck = [this](const fsm::Event&) -> fsm::Transition {
    CancelRequest();
    SendRequest().IgnoreError();  // the table leaves this one unlogged
    return {};
  };

  machine_.InitialState(kPairDown)
      .On(kLowerLayerUp,
          [this](const fsm::Event&) -> fsm::Transition {
            if (base::Error err = RegisterWithLowerLayer(); err) {
              machine_.LogError(err);
              return {};
            }
            StartScheduler();
            return {kPairWaiting, {}};
          })
      .On(kActivePairChanged, record)
      .On(kPairCloseRequest,
          [](const fsm::Event&) -> fsm::Transition {
            return {kPairClosed, {}};
          })
      .Ignore(kTrigger, kRequest, kPairSuccess, kPairFailure, kRoleConflict);

  machine_.RegularState(kPairWaiting)
      .OnMultiple({kTrigger, kRequest}, check)
      .On(kEveryMinute, check_when(false, this))
      .On(kEveryHour, check_when(true, this))
      .On(kActivePairChanged, record)
      .On(kPairCloseRequest, close(false))
      .Ignore(kPairSuccess, kPairFailure, kLowerLayerUp, kRoleConflict);

  machine_.RegularState(kPairInProgress)
      .On(kPairSuccess,
          [this](const fsm::Event&) -> fsm::Transition {
            StartRefreshTimer();
            return {kPairSucceeded, [this] { NotifyConnected(); }};
          })
      .On(kPairFailure,
          [](const fsm::Event&) -> fsm::Transition {
            return {kPairWaiting, {}};
          })
      .OnMultiple({kTrigger, kRoleConflict}, recheck)
      .On(kActivePairChanged, record)
      .On(kPairCloseRequest, close(true))
      .Ignore(kRequest, kEveryMinute, kEveryHour, kLowerLayerUp);

  machine_.RegularState(kPairSucceeded)
      .On(kPairTimeout,
          [this](const fsm::Event&) -> fsm::Transition {
            if (base::Error err = SendRequest(); err) {
              machine_.LogError(err);
              StartRefreshTimer();
              return {};
            }
            return {kPairRefreshing, {}};
          })
      .On(kActivePairChanged,
          [this, record](const fsm::Event& e) -> fsm::Transition {
            record(e);
            StopRefreshTimer();
            StartRefreshTimer();
            return {};
          })
      .On(kPairCloseRequest, close(false))
      .Ignore(kTrigger, kRequest, kPairSuccess, kPairFailure, kEveryMinute, kEveryHour,
              kLowerLayerUp, kRoleConflict);

  machine_.RegularState(kPairRefreshing)
      .On(kPairSuccess,
          [this](const fsm::Event&) -> fsm::Transition {
            StartRefreshTimer();
            return {kPairSucceeded, {}};
          })
      .On(kPairFailure,
          [this](const fsm::Event&) -> fsm::Transition {
            return {kPairWaiting, [this] { NotifyDisconnected(); }};
          })
      // The refresh check is repeated in the new role; without one the pair waits on its timer.
      .On(kRoleConflict,
          [this](const fsm::Event&) -> fsm::Transition {
            if (base::Error err = SendRequest(); err) {
              machine_.LogError(err);
              StartRefreshTimer();
              return {kPairSucceeded, {}};
            }
            return {};
          })
      .On(kActivePairChanged, record)
      .On(kPairCloseRequest, close(true))
      .Ignore(kTrigger, kRequest, kEveryMinute, kEveryHour, kLowerLayerUp);

  machine_.TerminalState(kPairClosed).IgnoreOtherEvents();
}

void CandidatePairDefault::Open() { Post(kLowerLayerUp); }

void CandidatePairDefault::CloseThen(std::function<void()> done) {
  Log().Debug("Closing candidate pair");
  Post(kPairCloseRequest);
  // Once the loop has ended only this callback touches the check.
  loop_->OnDone([self = shared_from_this(), done = std::move(done)]() mutable {
    auto finish = [self, done = std::move(done)] {
      self->Log().Debug("Closed candidate pair");
      done();
    };
    if (auto binding = std::move(self->binding_)) {
      // The binding's loop runs only while the binding lives: keep it until it has ended.
      binding->CancelThen([binding, finish = std::move(finish)] { finish(); });
    } else {
      finish();
    }
  });
}

base::Error CandidatePairDefault::Close() {
  base::AssertMayBlock("closing a candidate pair");
  std::promise<void> closed;
  CloseThen([&closed] { closed.set_value(); });
  closed.get_future().wait();
  return {};
}

void CandidatePairDefault::ActivePair(CandidatePairPtr pair) {
  loop_->Post(std::make_shared<ActivePairChangedEvent>(std::move(pair)));
}

base::Error CandidatePairDefault::Probe() {
  Post(kTrigger);
  return {};
}

bool CandidatePairDefault::Equal(const CandidatePair* other) const {
  if (other == nullptr) return false;
  return local_->Equal(*other->Local()) && remote_->Equal(*other->Remote());
}

bool CandidatePairDefault::IsRedundant(const CandidatePair& other) const {
  const auto base = local_->Base();
  const auto other_base = other.Local()->Base();
  return base && other_base && base->Equal(*other_base) && remote_->Equal(*other.Remote());
}

std::uint64_t CandidatePairDefault::Priority() const {
  const std::uint64_t l = local_->Priority();
  const std::uint64_t r = remote_->Priority();
  const std::uint64_t g = IsControlling() ? l : r;
  const std::uint64_t d = IsControlling() ? r : l;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

ConnStatus CandidatePairDefault::Status() const {
  const fsm::State state = machine_.State();
  base::ReaderLock lock(query_mu_);
  if (nominated_ && (state == kPairSucceeded || state == kPairRefreshing)) {
    return ConnStatus(kConnStatusConnected);
  }
  return ConnStatus(kConnStatusDisconnected);
}

std::chrono::nanoseconds CandidatePairDefault::RTT() const {
  if (Status() != kConnStatusConnected) return kNotConnectedRTT;
  base::ReaderLock lock(query_mu_);
  return rtt_;
}

std::string CandidatePairDefault::String() const {
  return fmt::format("local {} <-> remote {}", local_->String(), remote_->String());
}

std::pair<std::size_t, base::Error> CandidatePairDefault::WriteBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  return local_->WriteBatchTo(packets, remote_endpoint_);
}

void CandidatePairDefault::UpdatePeerName(const std::string& name) {
  if (name.empty()) return;
  auto [log, stun_log] = CandidatePairLoggers(name, *local_, *remote_);
  machine_.Logger(log);
  base::MutexLock lock(log_mu_);
  log_ = std::move(log);
  stun_log_ = std::move(stun_log);
}

base::Error CandidatePairDefault::RegisterWithLowerLayer() {
  machine_.LogAction("Register with Lower Layer");
  const std::string l = local_->Endpoint().String();
  const std::string r = remote_endpoint_.String();
  std::weak_ptr<CandidatePairDefault> weak = weak_from_this();
  if (base::Error err = local_->RegisterSTUNServerByRemoteAddr(
          remote_endpoint_,
          [weak](const stun::Message& m, const base::AddrPort& from) {
            auto self = weak.lock();
            return self ? self->HandleSTUNBindingRequest(m, from) : base::Error();
          });
      err) {
    return base::Errorf("register STUN receiver for candidate pair {} <-> {}: {}", l, r, err);
  }
  if (base::Error err = local_->RegisterPacketReceiverByRemoteAddr(
          remote_endpoint_, {.receiver = packet_receiver_, .receiver_id = 0});
      err) {
    if (base::Error undo = local_->UnregisterSTUNServerByRemoteAddr(remote_endpoint_); undo) {
      machine_.LogErrorf("rollback STUN receiver registration: {}", undo);
    }
    return base::Errorf("register packet receiver for candidate pair {} <-> {}: {}", l, r, err);
  }
  return {};
}

base::Error CandidatePairDefault::UnregisterWithLowerLayer() {
  machine_.LogAction("Unregister with Lower Layer");
  base::Error stun_err = local_->UnregisterSTUNServerByRemoteAddr(remote_endpoint_);
  base::Error packet_err = local_->UnregisterReceiverByRemoteAddr(remote_endpoint_);
  if (stun_err) return base::Errorf("unregister STUN receiver: {}", stun_err);
  if (packet_err) return base::Errorf("unregister packet receiver: {}", packet_err);
  return {};
}

bool CandidatePairDefault::IsActive() const { return has_active_ && active_.lock().get() == this; }

base::Error CandidatePairDefault::SendRequest() {
  machine_.LogAction("Send Request");
  Log().Sillyf("Sending STUN request to {}", remote_endpoint_.String());
  binding_.reset();
  const ICEAgentRole role = auth_.LocalRoleValue();
  const std::uint64_t tie_breaker = auth_.LocalTieBreakerValue();
  const bool controlling = role == ICEAgentRole::kControlling;
  const bool use_candidate = controlling && (!has_active_ || IsActive());
  stun::BindingConfig config;
  config.logger = STUNLog();
  config.server_addr = remote_endpoint_;
  config.priority = local_->PriorityAsType(kCandidateTypePeerReflexive);
  config.username = auth_.peer_ufrag + ":" + auth_.local_ufrag;
  config.password = auth_.peer_password;
  if (controlling) {
    config.ice_controlling = tie_breaker;
  } else {
    config.ice_controlled = tie_breaker;
  }
  config.use_candidate = use_candidate;
  config.request_timeout = timing_.request_timeout;
  config.initial_retry_interval = timing_.initial_retry_interval;
  config.writer = local_->Base();
  config.strand = strand_;
  const std::uint64_t check = ++check_;
  config.result_handler = [weak = weak_from_this(), check, role,
                           use_candidate](const stun::BindingRes& res) {
    if (auto self = weak.lock()) self->OnResult(res, check, role, use_candidate);
  };
  CV_ASSIGN_OR_RETURN(binding_, stun::SendBinding(std::move(config)));
  return {};
}

// On the strand, which the check transactions share.
void CandidatePairDefault::OnResult(const stun::BindingRes& res, std::uint64_t check,
                                    ICEAgentRole role, bool use_candidate) {
  if (check != check_) return;  // cancelled meanwhile
  const logging::Logger log = Log();
  if (!res.err && res.mapped_address) {
    log.Sillyf("Received STUN success response from {}", res.remote_address.String());
    {
      base::MutexLock lock(query_mu_);
      if (use_candidate) nominated_ = true;
      rtt_ = res.rtt;
    }
    loop_->Post(std::make_shared<PairSuccessEvent>(*res.mapped_address, res.rtt));
    return;
  }
  if (IsVerifiedRoleConflict(res, auth_.peer_password)) {
    // Nothing to switch when another check has switched already.
    auth_.SwitchLocalRoleFrom(role);
    log.Warnf("Received STUN role conflict from {}; switching local role to {}",
              remote_endpoint_.String(), ICEAgentRoleString(OppositeRole(role)));
    Post(kRoleConflict);
    return;
  }
  if (res.msg && res.msg->Class() == stun::Class::kError) {
    stun::ErrorCodeAttr code;
    const base::Error read = code.GetFrom(*res.msg);
    log.Sillyf("Received STUN error response from {}: {}", res.remote_address.String(),
               read ? read.Message() : code.reason);
  } else {
    log.Silly(res.err.Message());
  }
  loop_->Post(std::make_shared<PairFailureEvent>(res.err));
}

void CandidatePairDefault::CancelRequest() {
  machine_.LogAction("Cancel Request");
  ++check_;
  // The close waits for the transaction's end once the loop has ended.
  if (binding_) binding_->CancelThen([] {});
}

void CandidatePairDefault::StartRefreshTimer() {
  const auto nominal = IsActive() ? timing_.connection_refresh_interval : timing_.refresh_interval;
  const auto d = PairJitter(nominal);
  machine_.LogActionf("{} ({})", "Start Refresh Timer", base::FormatDuration(d));
  if (timer_) timer_->Stop();
  timer_ = strand_->After(d, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Post(kPairTimeout);
  });
}

void CandidatePairDefault::StopRefreshTimer() {
  machine_.LogAction("Stop Refresh Timer");
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

void CandidatePairDefault::StartScheduler() {
  machine_.LogAction("Start Scheduler");
  if (scheduler_) {
    Log().Warn("Scheduler already running");
    return;
  }
  std::weak_ptr<CandidatePairDefault> weak = weak_from_this();
  scheduler_ = Scheduler::Start({.local_serial = auth_.local_serial,
                                 .peer_serial = auth_.peer_serial,
                                 .every_minute =
                                     [weak](WallClock::time_point) {
                                       if (auto self = weak.lock()) self->Post(kEveryMinute);
                                     },
                                 .every_hour =
                                     [weak](WallClock::time_point) {
                                       if (auto self = weak.lock()) self->Post(kEveryHour);
                                     },
                                 .every_day = nullptr,
                                 .strand = strand_,
                                 .now = now_});
  Log().Debugf("Scheduling connectivity checks for {}", scheduler_->Schedule().String());
}

void CandidatePairDefault::StopScheduler() {
  machine_.LogAction("Stop Scheduler");
  if (!scheduler_) {
    Log().Error("Scheduler not running");
    return;
  }
  scheduler_->Stop();
  scheduler_.reset();
}

void CandidatePairDefault::NotifyConnected() {
  machine_.LogAction("Notify Connected");
  if (status_change_handler_) {
    status_change_handler_(shared_from_this(), ConnStatus(kConnStatusConnected));
  }
}

void CandidatePairDefault::NotifyDisconnected() {
  machine_.LogAction("Notify Disconnected");
  if (status_change_handler_) {
    status_change_handler_(shared_from_this(), ConnStatus(kConnStatusDisconnected));
  }
}

base::Error CandidatePairDefault::HandleSTUNBindingRequest(const stun::Message& request,
                                                           const base::AddrPort& source) {
  const logging::Logger log = Log();
  log.Sillyf("Received STUN request from {}", source.String());
  CV_ASSIGN_OR_RETURN(const CheckedBindingRequest checked, CheckBindingRequest(auth_, request));
  const ICERequestRole& requester = checked.requester;
  const RoleConflictResult& resolved = checked.resolved;
  if (resolved.switched) {
    log.Warnf("Detected STUN role conflict on {}; switching local role to {}",
              remote_endpoint_.String(), ICEAgentRoleString(auth_.LocalRoleValue()));
  }
  if (resolved.conflict) {
    CV_ASSIGN_OR_RETURN(const stun::Message answer,
                        BuildRoleConflictResponse(request, auth_.local_password));
    if (base::Error err = local_->WriteSTUNTo(answer, source, nullptr); err) {
      return base::Errorf("failed to send STUN role conflict response: {}", err);
    }
    return base::Error::New("role conflict");
  }
  if (requester.use_candidate) {
    bool was_nominated;
    {
      base::MutexLock lock(query_mu_);
      was_nominated = nominated_;
      nominated_ = true;
    }
    const fsm::State state = machine_.State();
    if (!was_nominated && (state == kPairSucceeded || state == kPairRefreshing)) {
      NotifyConnected();
    }
  }
  stun::TransactionTransmitCounterAttr counter;
  if (counter.GetFrom(request)) counter.value = 0;
  log.Sillyf("Sending STUN success response to {}", source.String());
  stun::Message answer = stun::Message::WithTransactionID(stun::kBindingSuccess, request.ID());
  const stun::XorMappedAddress mapped{source.IsValid() ? source
                                                       : base::MustParseAddrPort("0.0.0.0:0")};
  if (base::Error err = mapped.AddTo(answer); err) {
    return base::Errorf("failed to build STUN response: {}", err);
  }
  if (counter.value != 0) CV_RETURN_IF_ERROR(counter.AddTo(answer));
  CV_RETURN_IF_ERROR(answer.AddMessageIntegrity(auth_.local_password));
  CV_RETURN_IF_ERROR(answer.AddFingerprint());
  if (base::Error err = local_->WriteSTUNTo(answer, source, nullptr); err) {
    return base::Errorf("failed to send STUN response: {}", err);
  }
  Post(kRequest);
  return {};
}

int CompareCandidatePairs(const CandidatePair& a, const CandidatePair& b) {
  const bool ca = a.Status() == kConnStatusConnected;
  const bool cb = b.Status() == kConnStatusConnected;
  if (ca != cb) return ca ? -1 : 1;
  const auto ra = a.RTT();
  const auto rb = b.RTT();
  if (ra != rb) return ra < rb ? -1 : 1;
  const auto pa = a.Priority();
  const auto pb = b.Priority();
  if (pa != pb) return pa > pb ? -1 : 1;
  return 0;
}

}  // namespace cv::ice
