#include "pkg/runtime/component/component_core.h"

#include <fmt/core.h>

#include <optional>
#include <utility>
#include <variant>

#include "base/loop_checker.h"
#include "base/mutex.h"
#include "base/time.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component {
namespace {

// Panic-level records throw once written; this throws also when the record goes nowhere.
[[noreturn]] void Panic(const logging::Logger& log, const std::string& message) {
  log.Panic(message);
  throw logging::LoggedPanic(message);
}

// The component's logger, bound to its profile's subject so its records reach that user's logs.
logging::Logger ComponentLogger(std::string_view logger_name, const runshared::Context* context,
                                const std::string& name) {
  logging::Logger log = logging::NewLogger(logger_name);
  if (context == nullptr) Panic(log, fmt::format("no context for component {}", name));
  return log.WithSubject(context->runtime_cfg.subject);
}

}  // namespace

ComponentCore::ComponentCore(std::shared_ptr<runshared::Context> context, std::string name,
                             std::string_view logger_name)
    : name_(std::move(name)),
      state_name_(name_),
      context_(std::move(context)),
      log_(ComponentLogger(logger_name, context_.get(), name_)) {}

ComponentCore::~ComponentCore() = default;

void ComponentCore::StartLoop() {
  loop_.Start("loop-" + name_, [this](Event& event) { return HandleEvent(event); });
}

void ComponentCore::ShutDown() {
  CleanupAsync();
  // Workers of a component that was never stopped; the loop has ended, so this thread is the
  // only one left that uses them.
  StopRPCWorkers();
}

void ComponentCore::Init(Binding binding) {
  {
    base::MutexLock lock(rpc_mu_);
    binding_ = std::move(binding);
  }
  RenewStateStore();
}

base::Error ComponentCore::PostAndWait(Event event) {
  if (loop_.OnLoopThread()) {
    Panic(log_,
          fmt::format("component {} cannot wait for its own loop: {}", name_, event.String()));
  }
  const std::string_view gerund = event.type.gerund;
  std::shared_ptr<Completion> completion = event.completion;
  loop_.Add(std::move(event));
  binding_.watchdog.Await(*completion, [&](base::Duration elapsed) {
    log_.Warnf("{} has not finished after {}", gerund, base::FormatDuration(elapsed));
  });
  return completion->Err();
}

void ComponentCore::CleanupAsync() {
  PostAndWait(NewOnCleanupRequest(std::make_shared<Completion>(1))).IgnoreError();  // none
  loop_.Join();
}

base::Error ComponentCore::SetupAsync() {
  return PostAndWait(NewOnSetupRequest(std::make_shared<Completion>(1)));
}

base::Error ComponentCore::StartAsync() {
  return PostAndWait(NewOnStartRequest(std::make_shared<Completion>(1)));
}

void ComponentCore::StopAsync() {
  PostAndWait(NewOnStopRequest(std::make_shared<Completion>(1))).IgnoreError();  // none
}

void ComponentCore::GetReportAsync(std::shared_ptr<ReportCollection> report,
                                   std::shared_ptr<Completion> completion) {
  loop_.Add(NewOnGetReportRequest(std::move(report), std::move(completion)));
}

void ComponentCore::GetStatusAsync(std::shared_ptr<StatusCollection> status,
                                   std::shared_ptr<Completion> completion) {
  loop_.Add(NewOnGetStatusRequest(std::move(status), std::move(completion)));
}

void ComponentCore::QueryAsync(std::shared_ptr<Completion> completion) {
  loop_.Add(NewOnQueryRequest(std::move(completion)));
}

void ComponentCore::ResetAsync(std::shared_ptr<Completion> completion) {
  loop_.Add(NewOnResetRequest(std::move(completion)));
}

void ComponentCore::UpdateAsync(std::shared_ptr<const msg::Request> request,
                                std::shared_ptr<Completion> completion) {
  loop_.Add(NewOnUpdateRequest(std::move(request), std::move(completion)));
}

void ComponentCore::UplinkRequestAsync(const uplink::RPCRequest& request,
                                       std::shared_ptr<Completion> completion) {
  loop_.Add(NewOnUplinkRPCRequest(request, std::move(completion)));
}

bool ComponentCore::HandleEvent(Event& event) {
  // A collection's lock is held until after the completion below; the event shares the
  // collection, so a collector that returns at the completion frees no locked mutex.
  std::optional<base::MutexLock<base::Mutex>> collection_lock;
  if (auto* report = std::get_if<std::shared_ptr<ReportCollection>>(&event.payload)) {
    collection_lock.emplace((*report)->mu);
  } else if (auto* status = std::get_if<std::shared_ptr<StatusCollection>>(&event.payload)) {
    collection_lock.emplace((*status)->mu);
  }

  // Each operation runs on the loop; a cleanup at shutdown, after the loop ended, passes too.
  const EventType& type = event.type;
  base::Error err;
  if (type == EventTypeSetup) {
    DCHECK_ON_LOOP(loop_checker());
    log_.Debug("Setting up component");
    err = Setup();
  } else if (type == EventTypeCleanup) {
    DCHECK_ON_LOOP(loop_checker());
    log_.Debug("Cleaning up component");
    Cleanup();
  } else if (type == EventTypeStart) {
    DCHECK_ON_LOOP(loop_checker());
    log_.Debug("Starting component");
    err = Start();
    if (!err) StartRPCWorkers();
  } else if (type == EventTypeStop) {
    DCHECK_ON_LOOP(loop_checker());
    log_.Debug("Stopping component");
    StopRPCWorkers();
    Stop();
  } else if (type == EventTypeReset) {
    DCHECK_ON_LOOP(loop_checker());
    log_.Debug("Resetting state");
    ResetStoredState();
    Reset();
  } else if (type == EventTypeUpdate) {
    DCHECK_ON_LOOP(loop_checker());
    const auto& request = std::get<std::shared_ptr<const msg::Request>>(event.payload);
    Update(request ? *request : msg::Request{});
  } else if (type == EventTypeGetReport) {
    DCHECK_ON_LOOP(loop_checker());
    GetReport(std::get<std::shared_ptr<ReportCollection>>(event.payload)->document);
  } else if (type == EventTypeQuery) {
    DCHECK_ON_LOOP(loop_checker());
    Query();
  } else if (type == EventTypeGetStatus) {
    DCHECK_ON_LOOP(loop_checker());
    GetStatus(std::get<std::shared_ptr<StatusCollection>>(event.payload)->document);
  } else if (type == EventTypeUplinkRPC) {
    DCHECK_ON_LOOP(loop_checker());
    QueueUplinkRequest(std::get<uplink::RPCRequest>(event.payload));
  }

  if (err) {
    // The cause's text only: callers see the step, not the cause's identity.
    err = base::Errorf("{} failed: {}", type.gerund, err.Message());
    log_.Error(err.Message());
  }
  event.completion->Done(std::move(err));
  return type != EventTypeCleanup;
}

}  // namespace cv::component
