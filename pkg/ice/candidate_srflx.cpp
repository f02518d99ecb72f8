#include "pkg/ice/candidate_srflx.h"

#include <fmt/format.h>

#include <future>
#include <random>
#include <utility>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/time.h"
#include "logging/level.h"
#include "pkg/stun/uri.h"

namespace cv::ice {
namespace {

constexpr char kSrflxIdle[] = "Idle";
constexpr char kSrflxUnbound[] = "Unbound";
constexpr char kSrflxInProgress[] = "In-Progress";
constexpr char kSrflxBound[] = "Bound";
constexpr char kSrflxRefreshing[] = "Refreshing";
constexpr char kSrflxClosed[] = "Closed";
constexpr char kOpenRequest[] = "Open Request";
constexpr char kCloseRequest[] = "Close Request";
constexpr char kSrflxTimeout[] = "Timeout";
constexpr char kSuccess[] = "Success";
constexpr char kFailure[] = "Failure";

struct SuccessEvent : fsm::Event {
  explicit SuccessEvent(base::AddrPort mapped) : mapped_address(std::move(mapped)) {}
  fsm::EventType Type() const override { return kSuccess; }
  std::string String() const override {
    return fmt::format("{} (mappedAddress: {})", kSuccess, mapped_address.String());
  }
  bool Silent() const override { return false; }
  base::AddrPort mapped_address;
};

struct FailureEvent : fsm::Event {
  explicit FailureEvent(base::Error e) : err(std::move(e)) {}
  fsm::EventType Type() const override { return kFailure; }
  std::string String() const override { return fmt::format("{} ({})", kFailure, err.Message()); }
  bool Silent() const override { return false; }
  base::Error err;
};

fsm::EventPtr SrflxEvent(const char* name) { return std::make_shared<fsm::EventSimple>(name); }

// A uniformly random duration in [0, range).
std::chrono::nanoseconds UniformBelow(std::chrono::nanoseconds range) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  if (range.count() <= 0) return std::chrono::nanoseconds(0);
  std::uniform_int_distribution<std::int64_t> dist(0, range.count() - 1);
  return std::chrono::nanoseconds(dist(rng));
}

const base::Error ErrNoSocketToSend = base::Error::New("no socket to send");

}  // namespace

CandidateLocalSrflx::CandidateLocalSrflx(const CandidateLocalPtr& base,
                                         std::vector<std::string> urls, stun::Timing timing,
                                         std::optional<logging::Logger> logger,
                                         CandidateLocalObserverFn observer,
                                         CandidateRuntime runtime)
    : CandidateImpl({.type = kCandidateTypeServerReflexive,
                     .interface_name = base->InterfaceName(),
                     .endpoint = base->Endpoint(),
                     .foundation_override = {},
                     .priority_override = 0}),
      log_(logger ? *logger : logging::NewInstanceLogger("Direct", base->Endpoint().String())),
      stun_log_(logger ? *logger : logging::NewInstanceLogger("STUN", base->Endpoint().String())),
      observer_(std::move(observer)),
      stun_server_urls_(std::move(urls)),
      timing_(timing),
      runtime_(std::move(runtime)) {
  SetBase(base);
  if (!runtime_.strand) runtime_.strand = fsm::NewExecutorStrand();
  if (!runtime_.resolver) runtime_.resolver = stun::NewAsioResolver();
}

std::shared_ptr<CandidateLocalSrflx> CandidateLocalSrflx::New(
    const CandidateLocalPtr& base, std::vector<std::string> stun_server_urls, stun::Timing timing,
    std::optional<logging::Logger> logger, CandidateLocalObserverFn observer,
    CandidateRuntime runtime) {
  std::shared_ptr<CandidateLocalSrflx> c(
      new CandidateLocalSrflx(base, std::move(stun_server_urls), timing, std::move(logger),
                              std::move(observer), std::move(runtime)));
  c->Build();
  return c;
}

void CandidateLocalSrflx::Build() {
  const logging::Level trace = logging::kTraceLevel;
  machine_.Logger(log_).LogLevels({trace, trace, trace});
  loop_ = std::make_shared<fsm::StrandLoop>(machine_, runtime_.strand, weak_from_this());

  auto bound = [this] { NotifyBound(); };
  auto unbound = [this] { NotifyUnbound(); };

  machine_.InitialState(kSrflxIdle)
      .On(kOpenRequest,
          [this](const fsm::Event&) -> fsm::Transition {
            if (base::Error err = SendWhileUnbound(); err) {
              machine_.LogInfo(err.Message());
              StartIdleTimer();
              return {kSrflxUnbound, {}};
            }
            return {kSrflxInProgress, {}};
          })
      .On(kCloseRequest,
          [](const fsm::Event&) -> fsm::Transition {
            return {kSrflxClosed, {}};
          })
      .Ignore(kSuccess, kFailure);

  machine_.RegularState(kSrflxUnbound)
      .On(kSrflxTimeout,
          [this](const fsm::Event&) -> fsm::Transition {
            if (base::Error err = SendWhileUnbound(); err) {
              machine_.LogError(err);
              StartIdleTimer();
              return {};
            }
            return {kSrflxInProgress, {}};
          })
      .On(kCloseRequest,
          [this](const fsm::Event&) -> fsm::Transition {
            StopTimer();
            return {kSrflxClosed, {}};
          })
      .Ignore(kSuccess, kFailure, kOpenRequest);

  machine_.RegularState(kSrflxInProgress)
      .On(kSuccess,
          [this, bound](const fsm::Event& e) -> fsm::Transition {
            StartRefreshTimer();
            auto changed = UpdateEndpoint(static_cast<const SuccessEvent&>(e).mapped_address);
            if (!changed.ok()) {
              machine_.LogError(changed.error());
              StartIdleTimer();
              return {kSrflxUnbound, {}};
            }
            return {kSrflxBound, bound};
          })
      .On(kFailure,
          [this](const fsm::Event&) -> fsm::Transition {
            StartIdleTimer();
            return {kSrflxUnbound, {}};
          })
      .On(kCloseRequest,
          [this](const fsm::Event&) -> fsm::Transition {
            CancelRequest();
            return {kSrflxClosed, {}};
          })
      .Ignore(kOpenRequest);

  machine_.RegularState(kSrflxBound)
      .On(kSrflxTimeout,
          [this, unbound](const fsm::Event&) -> fsm::Transition {
            if (base::Error err = SendWhileBound(); err) {
              machine_.LogError(err);
              StartIdleTimer();
              return {kSrflxUnbound, unbound};
            }
            return {kSrflxRefreshing, {}};
          })
      .On(kCloseRequest,
          [this](const fsm::Event&) -> fsm::Transition {
            StopTimer();
            return {kSrflxClosed, {}};
          })
      .Ignore(kSuccess, kFailure, kOpenRequest);

  machine_.RegularState(kSrflxRefreshing)
      .On(kSuccess,
          [this, unbound](const fsm::Event& e) -> fsm::Transition {
            auto changed = UpdateEndpoint(static_cast<const SuccessEvent&>(e).mapped_address);
            if (!changed.ok()) {
              machine_.LogError(changed.error());
              StartIdleTimer();
              return {kSrflxUnbound, unbound};
            }
            StartRefreshTimer();
            if (!*changed) return {kSrflxBound, {}};
            return {kSrflxBound, [this] {
                      NotifyUnbound();
                      NotifyBound();
                    }};
          })
      .On(kFailure,
          [this, unbound](const fsm::Event&) -> fsm::Transition {
            StartIdleTimer();
            return {kSrflxUnbound, unbound};
          })
      .On(kCloseRequest,
          [this](const fsm::Event&) -> fsm::Transition {
            CancelRequest();
            return {kSrflxClosed, {}};
          })
      .Ignore(kOpenRequest);

  machine_.TerminalState(kSrflxClosed).IgnoreOtherEvents();
}

void CandidateLocalSrflx::Open() {
  log_.Debug("Opening local server-reflexive");
  {
    base::MutexLock lock(open_mu_);
    opened_ = true;
  }
  loop_->Post(SrflxEvent(kOpenRequest));
}

void CandidateLocalSrflx::CloseThen(std::function<void()> done) {
  {
    base::MutexLock lock(open_mu_);
    if (!opened_ || loop_->Done()) {
      done();
      return;
    }
  }
  log_.Debug("Closing local server-reflexive");
  loop_->Post(SrflxEvent(kCloseRequest));
  // Once the loop has ended only this callback touches the binding.
  loop_->OnDone([self = shared_from_this(), done = std::move(done)]() mutable {
    auto finish = [self, done = std::move(done)] {
      self->log_.Debug("Closed local server-reflexive");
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

base::Error CandidateLocalSrflx::Close() {
  base::AssertMayBlock("closing a server-reflexive candidate");
  std::promise<void> closed;
  CloseThen([&closed] { closed.set_value(); });
  closed.get_future().wait();
  return {};
}

ConnStatus CandidateLocalSrflx::Status() const {
  bool chosen;
  {
    base::MutexLock lock(urls_mu_);
    chosen = !stun_server_url_.empty();
  }
  const auto base = Base();
  if (chosen && base && !IsRedundant(*base)) return ConnStatus(kConnStatusConnected);
  return ConnStatus(kConnStatusDisconnected);
}

base::Error CandidateLocalSrflx::SetSTUNServerURLs(std::vector<std::string> urls) {
  base::MutexLock lock(urls_mu_);
  stun_server_urls_ = std::move(urls);
  return {};
}

std::pair<std::size_t, base::Error> CandidateLocalSrflx::WriteBatchTo(
    std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort& to) {
  auto base = Base();
  if (!base) return {0, ErrNoSocketToSend};
  return base->WriteBatchTo(bufs, to);
}

base::Result<std::size_t> CandidateLocalSrflx::WriteTo(std::span<const std::uint8_t> bytes,
                                                       const base::AddrPort& to) {
  auto base = Base();
  if (!base) return ErrNoSocketToSend;
  return base->WriteTo(bytes, to);
}

base::Error CandidateLocalSrflx::WriteSTUNTo(const stun::Message& message, const base::AddrPort& to,
                                             stun::ReceiverFn receiver) {
  auto base = Base();
  if (!base) return ErrNoSocketToSend;
  return base->WriteSTUNTo(message, to, std::move(receiver));
}

base::Error CandidateLocalSrflx::SendWhileUnbound() {
  machine_.LogAction("Send Request While Unbound");
  std::string url;
  {
    base::MutexLock lock(urls_mu_);
    if (stun_server_urls_.empty()) return base::Error::New("no STUN server URLs configured");
    const std::size_t at = stun_server_index_ % stun_server_urls_.size();
    stun_server_url_ = stun_server_urls_[at];
    stun_server_index_ = (at + 1) % stun_server_urls_.size();
    url = stun_server_url_;
  }
  return SendToServer(url);
}

base::Error CandidateLocalSrflx::SendWhileBound() {
  machine_.LogAction("Send Request While Bound");
  std::string url;
  {
    base::MutexLock lock(urls_mu_);
    url = stun_server_url_;
  }
  if (url.empty()) return base::Error::New("not bound to a STUN server");
  return SendToServer(url);
}

base::Error CandidateLocalSrflx::SendToServer(const std::string& url) {
  binding_.reset();
  CV_ASSIGN_OR_RETURN(stun::URI uri, stun::ParseURI(url));
  stun::BindingConfig config;
  config.logger = stun_log_;
  config.server_url = std::move(uri);
  config.network = "udp";
  config.request_timeout = timing_.request_timeout;
  config.initial_retry_interval = timing_.initial_retry_interval;
  config.writer = Base();
  config.strand = runtime_.strand;
  config.resolver = runtime_.resolver;
  config.result_handler = [weak = weak_from_this()](const stun::BindingRes& res) {
    auto self = weak.lock();
    if (!self) return;
    if (res.err) {
      self->loop_->Post(std::make_shared<FailureEvent>(res.err));
    } else {
      self->loop_->Post(std::make_shared<SuccessEvent>(*res.mapped_address));
    }
  };
  CV_ASSIGN_OR_RETURN(binding_, stun::SendBinding(std::move(config)));
  return {};
}

base::Result<bool> CandidateLocalSrflx::UpdateEndpoint(const base::AddrPort& mapped) {
  machine_.LogActionf("{} (endpoint={})", "Update Endpoint", mapped.String());
  if (mapped.String() == Endpoint().String()) return false;
  SetEndpoint(mapped);
  const auto base = Base();
  if (base && IsRedundant(*base)) {
    log_.Info("Connected to the internet");
    return base::Error::New("connected to the internet");
  }
  log_.Infof("Adding public address {}", mapped.String());
  return true;
}

void CandidateLocalSrflx::StartIdleTimer() {
  const auto interval = timing_.detect_srflx_idle_interval;
  const auto d = interval / 2 + UniformBelow(interval);
  machine_.LogActionf("{} ({})", "Start Idle Timer", base::FormatDuration(d));
  log_.Debugf("No public address; retrying in {}", base::FormatDuration(d));
  ArmTimer(d);
}

void CandidateLocalSrflx::StartRefreshTimer() {
  const auto half = timing_.refresh_interval / 2;
  const auto d = half + UniformBelow(half);
  machine_.LogActionf("{} ({})", "Start Refresh Timer", base::FormatDuration(d));
  ArmTimer(d);
}

void CandidateLocalSrflx::ArmTimer(std::chrono::nanoseconds d) {
  if (timer_) timer_->Stop();
  timer_ = runtime_.strand->After(d, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->loop_->Post(SrflxEvent(kSrflxTimeout));
  });
}

void CandidateLocalSrflx::StopTimer() {
  machine_.LogAction("Stop Timer");
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

void CandidateLocalSrflx::CancelRequest() {
  machine_.LogAction("Cancel Request");
  // The close waits for the transaction's end once the loop has ended.
  if (binding_) binding_->CancelThen([] {});
}

void CandidateLocalSrflx::NotifyBound() {
  machine_.LogAction("Notify Bound");
  if (observer_) observer_(Base(), shared_from_this(), nullptr);
}

void CandidateLocalSrflx::NotifyUnbound() {
  machine_.LogAction("Notify Unbound");
  if (observer_) observer_(Base(), nullptr, shared_from_this());
}

}  // namespace cv::ice
