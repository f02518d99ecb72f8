#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/strings.h"
#include "pkg/runtime/query_on_loop.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"
#include "pkg/runtime/runshared/registration_info.h"
#include "pkg/runtime/runtime.h"

namespace cv::runtime {
namespace {

constexpr auto kActivateDeadline = std::chrono::seconds(30);
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

base::Result<runshared::RuntimeInfo> Runtime::GetRuntimeInfo(const base::Context& ctx) {
  return QueryOnLoop<runshared::RuntimeInfo>(
      ctx, [this] { return status_tracker_.RuntimeInfoSnapshot(Facts()); });
}

base::Result<runshared::AgentStats> Runtime::GetRuntimeStats(const base::Context& ctx) {
  return QueryOnLoop<runshared::AgentStats>(ctx, [this]() -> base::Result<runshared::AgentStats> {
    const runshared::ConnectionInfo connection = context_->GetConnectionInfo();
    std::shared_ptr<runshared::NodeLifecycleService> nodes = NodeLifecycle();
    if (!nodes || !connection.is_up) return runshared::AgentStats{};
    const runshared::NodeLifecycleSnapshot snapshot = nodes->Snapshot();
    return runshared::ComputeAgentStats(&snapshot, connection);
  });
}

base::Result<runshared::RegistrationInfo> Runtime::GetRegistrationInfo(const base::Context& ctx) {
  return QueryOnLoop<runshared::RegistrationInfo>(
      ctx, [this] { return runshared::NewRegistrationInfo(context_->registration()); });
}

base::Result<runshared::ConnectionInfo> Runtime::GetConnectionInfo(const base::Context& ctx) {
  return QueryOnLoop<runshared::ConnectionInfo>(ctx,
                                                [this] { return context_->GetConnectionInfo(); });
}

base::Result<runshared::UplinkInfo> Runtime::GetUplinkInfo(const base::Context& ctx) {
  return QueryOnLoop<runshared::UplinkInfo>(ctx, [this] { return context_->GetUplinkInfo(); });
}

base::Result<runshared::IdentityInfo> Runtime::GetIdentityInfo(const base::Context&) {
  const msg::Manifest& manifest = context_->manifest;
  return runshared::IdentityInfo{manifest.serial, manifest.vendor_id, manifest.product_id,
                                 manifest.model};
}

base::Error Runtime::LifecycleRequest(
    const base::Context& ctx, base::Duration default_deadline, bool bounded_handover,
    bool is_activate, std::function<void()> work,
    std::function<base::Result<bool>(const base::Context&)> done) {
  // The caller's deadline applies as given; without one, the default runs on the clock.
  base::Context deadline = ctx;
  base::CancelFunc release = [] {};
  if (!ctx.Deadline())
    std::tie(deadline, release) = base::WithTimeoutOn(*clock_, ctx, default_deadline);
  struct Release {
    base::CancelFunc fn;
    ~Release() { fn(); }
  } release_on_return{std::move(release)};

  if (bounded_handover) {
    CV_RETURN_IF_ERROR(api_req_queue_.ScheduleWithContext(deadline, std::move(work)));
  } else {
    CV_RETURN_IF_ERROR(api_req_queue_.Schedule(std::move(work)));
  }
  if (is_activate) {
    base::Result<runshared::RegistrationInfo> registration = GetRegistrationInfo(deadline);
    if (!registration.ok()) return registration.error();
    // The runtime remembers the request and activates once registered.
    if (!registration->is_registered) return {};
  }
  for (;;) {
    base::Result<bool> holds = done(deadline);
    if (!holds.ok()) return holds.error();
    if (*holds) return {};
    if (!base::SleepOn(*clock_, deadline, kPollInterval)) return deadline.Err();
  }
}

base::Error Runtime::Activate(const base::Context& ctx) {
  // How many "Up Requests" the machine had taken when this one was posted. Until it takes
  // another, a failure shown is that of an earlier attempt, not this request's.
  auto taken_before = std::make_shared<std::uint64_t>(0);
  return LifecycleRequest(
      ctx, kActivateDeadline, true, true,
      [this, taken_before] {
        StartOverlay(OverlayEventKind::kStartActivation);
        PublishRuntimeInfoIfChanged();
        *taken_before = up_requests_taken_;
        PostSimple(kEventUpRequest);
      },
      [this, taken_before](const base::Context& deadline) -> base::Result<bool> {
        base::Result<runshared::ConnectionInfo> connection = GetConnectionInfo(deadline);
        if (!connection.ok()) return connection.error();
        if (connection->is_up) return true;
        base::Result<std::optional<std::string>> failure = QueryOnLoop<std::optional<std::string>>(
            deadline, [this, taken_before]() -> base::Result<std::optional<std::string>> {
              if (up_requests_taken_ == *taken_before) return std::optional<std::string>();
              const runshared::RuntimeInfo info = status_tracker_.RuntimeInfoSnapshot(Facts());
              if (info.status != runshared::kRuntimeStatusError) {
                return std::optional<std::string>();
              }
              return std::optional<std::string>(info.error.empty() ? "activation failed"
                                                                   : info.error);
            });
        if (!failure.ok()) return failure.error();
        if (*failure) return base::Error::New(**failure);
        return false;
      });
}

base::Error Runtime::Deactivate(const base::Context& ctx) {
  return LifecycleRequest(
      ctx, kRequestDeadline, true, false,
      [this] {
        StartOverlay(OverlayEventKind::kStartDeactivation);
        PublishRuntimeInfoIfChanged();
        PostSimple(kEventDownRequest);
      },
      [this](const base::Context& deadline) -> base::Result<bool> {
        base::Result<runshared::ConnectionInfo> connection = GetConnectionInfo(deadline);
        if (!connection.ok()) return connection.error();
        const std::string state = state_machine_->State();
        return !connection->is_up && (state == kStateRegistered || state == kStateUnregistered);
      });
}

base::Error Runtime::Unregister(const base::Context& ctx) {
  return LifecycleRequest(
      ctx, kRequestDeadline, false, false, [this] { PostSimple(kEventUnregisterRequest); },
      [this](const base::Context& deadline) -> base::Result<bool> {
        base::Result<runshared::RegistrationInfo> registration = GetRegistrationInfo(deadline);
        if (!registration.ok()) return registration.error();
        return !registration->is_registered && state_machine_->State() != kStateStopping;
      });
}

base::Error Runtime::ForgetRegistration(const base::Context& ctx) {
  // The state that resets the registration writes the mark first, on the loop: no welcome is
  // handled in between, and a mark is left only where the registration was reset.
  base::ChanPtr<base::Error> outcome = base::MakeChan<base::Error>(1);
  return LifecycleRequest(
      ctx, kRequestDeadline, true, false,
      [this, outcome] { Post(std::make_shared<EventUnregistered>(0, outcome)); },
      [this, outcome](const base::Context& deadline) -> base::Result<bool> {
        if (std::optional<base::Error> failed = outcome->TryRecv(); failed && *failed) {
          return *failed;
        }
        base::Result<runshared::RegistrationInfo> registration = GetRegistrationInfo(deadline);
        if (!registration.ok()) return registration.error();
        return !registration->is_registered && state_machine_->State() == kStateUnregistered;
      });
}

base::Error Runtime::ResumeRegistration(const base::Context& ctx) {
  base::Result<bool> resumed = QueryOnLoop<bool>(ctx, [this]() -> base::Result<bool> {
    if (!forgotten_.Held()) return false;
    log_.Infof("Registration with organization {} is taken up again on user request",
               base::Quote(forgotten_.Organization()));
    forgotten_.Clear();
    // The registration check already brought the welcome that was not taken up; a new one
    // brings it again.
    if (uplink_ && state_machine_->State() == kStateUnregistered &&
        context_->GetUplinkInfo().state == runshared::kUplinkStateRegistered) {
      DoStopUplink("Rejoining on user request");
      DoStartUplink(std::string(msg::kConnectionModeRegistrationCheck));
    }
    return true;
  });
  return resumed.ok() ? base::Error() : resumed.error();
}

}  // namespace cv::runtime
