#include "pkg/stun/binding.h"

#include <fmt/format.h>

#include <random>
#include <utility>

#include "base/time.h"
#include "logging/level.h"
#include "pkg/stun/attributes.h"

namespace cv::stun {
namespace {

constexpr char kIdle[] = "Idle";
constexpr char kInProgress[] = "In-Progress";
constexpr char kTerminated[] = "Terminated";
constexpr char kExecuteRequest[] = "Execute Request";
constexpr char kCancelRequest[] = "Cancel Request";
constexpr char kTimeout[] = "Timeout";
constexpr char kResponseReceived[] = "Response Received";
constexpr char kServerResolved[] = "Server Resolved";

struct ResponseReceived : fsm::Event {
  ResponseReceived(Message m, base::AddrPort from, fsm::LoopClock::time_point at)
      : msg(std::move(m)), remote_addr(std::move(from)), timestamp(at) {}
  fsm::EventType Type() const override { return kResponseReceived; }
  std::string String() const override { return kResponseReceived; }
  bool Silent() const override { return false; }
  Message msg;
  base::AddrPort remote_addr;
  fsm::LoopClock::time_point timestamp;
};

// The answer of the asynchronous resolver.
struct ServerResolved : fsm::Event {
  explicit ServerResolved(base::Result<base::AddrPort> a) : addr(std::move(a)) {}
  fsm::EventType Type() const override { return kServerResolved; }
  std::string String() const override { return kServerResolved; }
  bool Silent() const override { return false; }
  base::Result<base::AddrPort> addr;
};

BindingRes ErrorResult(base::Error err) {
  BindingRes res;
  res.err = std::move(err);
  return res;
}

fsm::EventPtr Simple(const char* name) { return std::make_shared<fsm::EventSimple>(name); }

std::string Dur(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

std::chrono::nanoseconds JitterAround(std::chrono::nanoseconds interval) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto n = interval.count();
  if (n <= 0) return interval;
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  return std::chrono::nanoseconds(n / 2 + dist(rng));
}

}  // namespace

Binding::Binding(BindingConfig config)
    : config_(std::move(config)),
      log_(config_.logger),
      required_successes_(config_.required_successes != 0 ? config_.required_successes
                                                          : DefaultTiming.required_successes),
      next_interval_(
          config_.initial_retry_interval.value_or(DefaultTiming.initial_retry_interval)) {
  exchanges_.reserve(10);
  if (!config_.strand) config_.strand = fsm::NewExecutorStrand();
  if (!config_.resolver) config_.resolver = NewAsioResolver();
  if (config_.network.empty()) config_.network = "udp";
  deadline_ =
      config_.strand->Now() + config_.request_timeout.value_or(DefaultTiming.request_timeout);
}

base::Result<std::shared_ptr<Binding>> SendBinding(BindingConfig config) {
  if (!config.server_url && !config.server_addr.IsValid()) {
    return base::Error::New("no STUN server address/URL provided");
  }
  auto binding = std::make_shared<Binding>(std::move(config));
  binding->Build();
  binding->Exec();
  return binding;
}

void Binding::Build() {
  if (!config_.server_url) {
    server_addr_ = config_.server_addr;
    server_resolved_ = true;
  } else if (auto literal = base::ParseAddr(config_.server_url->host); literal.ok()) {
    server_addr_ = base::AddrPort(literal->Unmap(), config_.server_url->port);
    server_resolved_ = true;
  }
  const logging::Level trace = logging::kTraceLevel;
  machine_.Logger(log_).LogLevels({trace, trace, trace});
  loop_ = std::make_shared<fsm::StrandLoop>(machine_, config_.strand, weak_from_this());

  machine_.InitialState(kIdle)
      .On(kExecuteRequest,
          [this](const fsm::Event&) -> fsm::Transition {
            if (!server_resolved_) {
              const URI url = *config_.server_url;
              config_.resolver->Resolve(url.host, [self = shared_from_this(), url](auto addrs) {
                if (!addrs.ok()) {
                  self->loop_->Post(std::make_shared<ServerResolved>(
                      base::Errorf("failed to resolve STUN server: {}: {}", url.HostPort(),
                                   addrs.error().Message())));
                  return;
                }
                auto addr = PickAddress(*addrs, self->config_.network);
                self->loop_->Post(std::make_shared<ServerResolved>(
                    addr.ok() ? base::Result<base::AddrPort>(base::AddrPort(*addr, url.port))
                              : base::Result<base::AddrPort>(
                                    base::Errorf("failed to resolve STUN server: {}: {}",
                                                 url.HostPort(), addr.error().Message()))));
              });
              return {kInProgress, {}};
            }
            return AfterSend(SendNextRequest(), kInProgress);
          })
      .Ignore(kCancelRequest);

  machine_.RegularState(kInProgress)
      .On(kServerResolved,
          [this](const fsm::Event& e) -> fsm::Transition {
            const auto& resolved = static_cast<const ServerResolved&>(e);
            if (!resolved.addr.ok()) return AfterSend(resolved.addr.error(), "");
            server_addr_ = *resolved.addr;
            server_resolved_ = true;
            return AfterSend(SendNextRequest(), "");
          })
      .On(kTimeout, [this](const fsm::Event&) { return AfterSend(SendNextRequest(), ""); })
      .On(kResponseReceived,
          [this](const fsm::Event& e) -> fsm::Transition {
            const auto& r = static_cast<const ResponseReceived&>(e);
            if (base::Error err = ProcessResponse(r.msg, r.remote_addr, r.timestamp); err) {
              StopTimer();
              return {kTerminated, [this, err] { Notify(ErrorResult(err)); }};
            }
            if (const BindingRes* conflict = FindRoleConflict(r.msg)) {
              StopTimer();
              return {kTerminated, [this, res = *conflict] { Notify(res); }};
            }
            const BindingRes* best = FindBestResponse();
            if (best == nullptr) return {};
            StopTimer();
            return {kTerminated, [this, res = *best] { Notify(res); }};
          })
      .On(kCancelRequest,
          [this](const fsm::Event&) -> fsm::Transition {
            StopTimer();
            return {kTerminated, {}};
          })
      .Ignore(kExecuteRequest);

  machine_.TerminalState(kTerminated).IgnoreOtherEvents();
}

fsm::Transition Binding::AfterSend(base::Error err, fsm::State next) {
  if (!err) {
    StartTimer();
    return {std::move(next), {}};
  }
  StopTimer();
  return {kTerminated, [this, err] { Notify(WithLastErrorResponse(ErrorResult(err))); }};
}

void Binding::Exec() { loop_->Post(Simple(kExecuteRequest)); }

void Binding::CancelThen(std::function<void()> done) {
  if (loop_->Done()) {
    done();
    return;
  }
  loop_->Post(Simple(kCancelRequest));
  loop_->OnDone(std::move(done));
}

void Binding::Cancel() {
  if (loop_->Done()) return;
  loop_->Post(Simple(kCancelRequest));
  loop_->Wait();
}

base::Result<Message> Binding::BuildRequest(int n) const {
  auto built = Message::New(kBindingRequest);
  if (!built.ok()) {
    return base::Errorf("failed to build STUN Binding Request: {}", built.error().Message());
  }
  Message m = std::move(built).value();
  CV_RETURN_IF_ERROR(
      TransactionTransmitCounterAttr{static_cast<std::uint32_t>(n % 256) << 8}.AddTo(m));
  if (config_.priority != 0) CV_RETURN_IF_ERROR(PriorityAttr{config_.priority}.AddTo(m));
  if (!config_.username.empty()) CV_RETURN_IF_ERROR(m.AddUsername(config_.username));
  if (config_.ice_controlling) {
    CV_RETURN_IF_ERROR(ICEControllingAttr{*config_.ice_controlling}.AddTo(m));
  }
  if (config_.ice_controlled) {
    CV_RETURN_IF_ERROR(ICEControlledAttr{*config_.ice_controlled}.AddTo(m));
  }
  if (config_.use_candidate) CV_RETURN_IF_ERROR(UseCandidateAttr{}.AddTo(m));
  if (!config_.password.empty()) CV_RETURN_IF_ERROR(m.AddMessageIntegrity(config_.password));
  CV_RETURN_IF_ERROR(m.AddFingerprint());
  return m;
}

base::Error Binding::SendNextRequest() {
  machine_.LogAction("Send Request");
  if (!config_.writer) return base::Error::New("no STUN writer set");
  const auto now = config_.strand->Now();
  if (now > deadline_) return base::Error::New("no STUN response received");
  CV_ASSIGN_OR_RETURN(Message req, BuildRequest(reqs_sent_ + 1));
  exchanges_.push_back({req, now, std::nullopt});
  // A request whose sending failed counts as sent and unanswered.
  config_.writer
      ->WriteSTUNTo(req, server_addr_,
                    [weak = weak_from_this()](const Message& m, const base::AddrPort& from) {
                      auto self = weak.lock();
                      return self ? self->HandleResponse(m, from) : base::Error();
                    })
      .IgnoreError();
  ++reqs_sent_;
  return {};
}

void Binding::StartTimer() {
  if (timer_) StopTimer();
  const auto d = JitterAround(next_interval_);
  machine_.LogActionf("{} ({})", "Start Timer", Dur(d));
  timer_ = config_.strand->After(
      d, [self = shared_from_this()] { self->loop_->Post(Simple(kTimeout)); });
  next_interval_ = next_interval_ * 3 / 2;
}

void Binding::StopTimer() {
  machine_.LogAction("Stop Timer");
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

base::Error Binding::HandleResponse(const Message& message, const base::AddrPort& from) {
  if (message.Method() != kMethodBinding ||
      (message.Class() != Class::kSuccess && message.Class() != Class::kError)) {
    if (message.Method() == kMethodBinding) {
      return base::Errorf("unexpected STUN message: {}", ClassName(message.Class()));
    }
    return base::Errorf("unexpected STUN message: 0x{:04x}", message.Type());
  }
  // A response that does not prove the shared password is treated as never received.
  if (!config_.password.empty() && message.CheckMessageIntegrity(config_.password)) return {};
  loop_->Post(std::make_shared<ResponseReceived>(message, from, config_.strand->Now()));
  return {};
}

base::Error Binding::ProcessResponse(const Message& msg, const base::AddrPort& from,
                                     fsm::LoopClock::time_point at) {
  BindingRes res;
  res.msg = msg;
  res.remote_address = from;
  if (msg.Class() == Class::kError) {
    ErrorCodeAttr code;
    base::Error read = code.GetFrom(msg);
    res.err = read ? read : base::Error::New(code.reason);
  } else {
    XorMappedAddress mapped;
    CV_RETURN_IF_ERROR(mapped.GetFrom(msg));
    res.mapped_address = base::AddrPort(mapped.addr.Addr().Unmap(), mapped.addr.Port());
  }
  // Every request has a transaction ID of its own; answers are matched by it, whatever
  // transmit counter the server echoes.
  Exchange* exchange = nullptr;
  for (Exchange& e : exchanges_) {
    if (e.req.ID() == msg.ID()) exchange = &e;
  }
  if (exchange == nullptr) {
    machine_.LogActionf("{} ({})", "Store Response", "no requests found");
    return base::Error::New("no requests found");
  }
  res.rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(at - exchange->time_sent);
  if (res.err) {
    machine_.LogActionf("{} (error: {}, RTT {})", "Store Response", res.err.Message(),
                        Dur(res.rtt));
  } else {
    machine_.LogActionf("{} (mappedAddress: {}, RTT {})", "Store Response",
                        res.mapped_address->String(), Dur(res.rtt));
  }
  exchange->res = std::move(res);
  return {};
}

const BindingRes* Binding::FindRoleConflict(const Message& msg) const {
  if (msg.Class() != Class::kError || config_.password.empty()) return nullptr;
  ErrorCodeAttr code;
  if (code.GetFrom(msg) || code.code != kRoleConflictCode) return nullptr;
  if (msg.CheckMessageIntegrity(config_.password)) return nullptr;
  for (const Exchange& e : exchanges_) {
    if (e.req.ID() == msg.ID() && e.res) return &*e.res;
  }
  return nullptr;
}

BindingRes Binding::WithLastErrorResponse(BindingRes res) const {
  for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it) {
    if (it->res && it->res->err) {
      res.msg = it->res->msg;
      res.remote_address = it->res->remote_address;
      break;
    }
  }
  return res;
}

const BindingRes* Binding::FindBestResponse() {
  const BindingRes* best = nullptr;
  int successes = 0;
  for (const Exchange& e : exchanges_) {
    if (!e.res || e.res->err) continue;
    ++successes;
    if (best == nullptr || e.res->rtt < best->rtt) best = &*e.res;
  }
  if (successes < required_successes_) {
    machine_.LogActionf("{} ({}/{} successes)", "Find Best Response", successes,
                        required_successes_);
    return nullptr;
  }
  machine_.LogActionf("{} (RTT {})", "Find Best Response", Dur(best->rtt));
  return best;
}

void Binding::Notify(const BindingRes& res) {
  if (res.err) {
    machine_.LogActionf("{} ({})", "Notify Error", res.err.Message());
  } else {
    machine_.LogActionf("{} (mappedAddress: {}, RTT: {})", "Notify Success",
                        res.mapped_address->String(), Dur(res.rtt));
  }
  if (!config_.result_handler) {
    log_.Error("No result handler set");
    return;
  }
  config_.result_handler(res);
}

}  // namespace cv::stun
