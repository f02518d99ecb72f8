#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/runtime/forgotten_registration.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/runtime/runshared/registration_info.h"
#include "pkg/runtime/runtime.h"

namespace cv::runtime {
void Runtime::PostCompleted(const char* type, std::string next_state, base::Error err,
                            std::function<void()> post_action) {
  Post(std::make_shared<EventLifecycleCompleted>(type, std::move(next_state), std::move(err),
                                                 std::move(post_action)));
}

void Runtime::DoSetup() {
  DoLoadRegistrationState();
  if (base::Error err = DoSetupSystem()) {
    PostCompleted(kEventSetupCompleted, kStateCleaningUp, std::move(err), nullptr);
    return;
  }
  const bool registered = context_->registration().IsRegistered();
  if (!registered) DoResetSystem();
  PostCompleted(kEventSetupCompleted, registered ? kStateRegistered : kStateUnregistered, {},
                [this] { AfterSetup(); });
}

void Runtime::AfterSetup() {
  if (!node_changes_.Subscribed()) {
    if (std::shared_ptr<runshared::NodeLifecycleService> nodes = NodeLifecycle()) {
      node_changes_.Subscribe(*nodes);
    }
  }
  log_.Info("Connecting to controller for registration check");
  DoStartUplink(std::string(msg::kConnectionModeRegistrationCheck));
  start_.Send({});
}

void Runtime::DoActivate() {
  base::Error err = DoStartSystem();
  const bool failed = static_cast<bool>(err);
  PostCompleted(kEventStartCompleted, kStateUp, std::move(err), [this, failed] {
    DoStartUplink(
        std::string(failed ? msg::kConnectionModeRegistrationCheck : msg::kConnectionModeFull));
  });
}

void Runtime::DoDeactivate(const char* next_state, bool restart) {
  DoStopSystem();
  std::function<void()> post_action;
  if (restart) {
    post_action = [this] { DoStartUplink(std::string(msg::kConnectionModeRegistrationCheck)); };
  }
  PostCompleted(kEventStopCompleted, next_state, {}, std::move(post_action));
}

void Runtime::DoDeactivateUnregistered() {
  DoStopSystem();
  DoResetSystem();
  DoNotifyUnregistered();
  PostCompleted(kEventStopCompleted, kStateUnregistered, {},
                [this] { DoStartUplink(std::string(msg::kConnectionModeRegistrationCheck)); });
}

void Runtime::DoReregister(std::uint64_t connection_id, const msg::WelcomeParams& welcome) {
  DoStopSystem();
  DoResetSystem();
  DoNotifyUnregistered();
  if (base::Error err = DoNotifyRegistered(welcome)) {
    PostCompleted(kEventStopCompleted, kStateUnregistered, std::move(err), [this] {
      StopUplinkIfAny("Invalid registration info");
      DoStartUplink(std::string(msg::kConnectionModeRegistrationCheck));
    });
    return;
  }
  PostCompleted(kEventStopCompleted, kStateStarting, {}, [this, connection_id] {
    pending_lifecycle_.Schedule(kStateStarting, nullptr, [this, connection_id] {
      DoStartAfterReregistration(connection_id);
    });
  });
}

void Runtime::DoStartAfterReregistration(std::uint64_t connection_id) {
  if (base::Error err = DoStartSystem()) {
    PostCompleted(kEventStartCompleted, kStateUnregistered, std::move(err), [this] {
      StopUplinkIfAny("System start failed");
      DoStartUplink(std::string(msg::kConnectionModeRegistrationCheck));
    });
    return;
  }
  PostCompleted(kEventStartCompleted, kStateUp, {},
                [this, connection_id] { DoNotifySystemReady(connection_id); });
}

void Runtime::DoCleanup() {
  DoCleanupSystem();
  PostCompleted(kEventCleanupCompleted, kStateTerminated, {}, nullptr);
}

void Runtime::DoStartUplink(const std::string& mode) {
  state_machine_->LogAction(mode == msg::kConnectionModeRegistrationCheck
                                ? "Start Uplink (registration check)"
                                : "Start Uplink (full)");
  const std::string base_url = fmt::format("wss://{}/hub", context_->runtime_cfg.controller);
  // The new uplink has reported nothing yet: the state of the one before must not be read as its.
  context_->SetUplinkState(std::string(runshared::kUplinkStateIdle));
  uplink_.Start(uplink_factory_(base_url, context_, context_->RuntimeLogger("Uplink")), mode);
}

void Runtime::DoStopUplink(const std::string& reason) {
  state_machine_->LogAction("Stop Uplink");
  uplink_.Stop(reason);
  registry_->SetControllerTransportState(0, "Disconnected");
}

void Runtime::DoLoadRegistrationState() {
  state_machine_->LogAction("Load Registration State");
  runshared::Registration& registration = context_->registration();
  // A missing or invalid file leaves the unregistered state, which IsRegistered tells.
  registration.LoadState();
  if (registration.IsRegistered()) {
    log_.Debugf("This node is registered with organization '{}'", registration.Organization().name);
  } else {
    log_.Debug("This node is not registered");
  }
  forgotten_.Load();
}

base::Error Runtime::RegistrationFailure(const base::Error& cause) {
  log_.Errorf("Cannot update registration: {}", cause.Message());
  return base::Error::New("cannot update registration: " + cause.Message());
}

base::Error Runtime::DoNotifyRegistered(const msg::WelcomeParams& welcome) {
  state_machine_->LogAction("Notify Registered");
  base::Error err = context_->registration().MarkRegistered(
      msg::Organization{welcome.organization_id, welcome.organization_name}, welcome.enc_admin_key,
      welcome.product);
  if (!err) return {};
  return RegistrationFailure(err);
}

base::Error Runtime::DoCheckWelcome(const msg::WelcomeParams& welcome) {
  base::Result<cryptography::Key> key =
      context_->registration().OpenAdminKey(welcome.enc_admin_key);
  if (key.ok()) return {};
  return RegistrationFailure(key.error());
}

void Runtime::DoNotifyUnregistered() {
  state_machine_->LogAction("Notify Unregistered");
  // A file that cannot be deleted is logged by the registration, whose state follows the
  // controller all the same.
  context_->registration().MarkUnregistered().IgnoreError();
}

bool Runtime::DoRecordForgottenRegistration(const EventUnregistered& event) {
  if (!event.forgotten()) return true;
  const std::string organization_id = context_->registration().Organization().id;
  base::Error err;
  if (!organization_id.empty()) err = forgotten_.Record(organization_id);
  event.forgotten()->TrySend(err);
  return !err;
}

base::Error Runtime::DoSetupSystem() {
  state_machine_->LogAction("Setup System");
  return registry_->SetupComponents(context_, component_state_changed_channel_,
                                    component_uplink_outbox_);
}

void Runtime::DoCleanupSystem() {
  state_machine_->LogAction("Cleanup System");
  registry_->CleanupComponents();
}

base::Error Runtime::DoStartSystem() {
  state_machine_->LogAction("Start System");
  log_.Debug("Starting components...");
  if (base::Error err = registry_->StartComponents()) {
    return base::Error::New("error starting components: " + err.Message());
  }
  log_.Debug("All components started successfully");
  return {};
}

void Runtime::DoStopSystem() {
  state_machine_->LogAction("Stop System");
  log_.Debug("Stopping components...");
  registry_->StopComponents();
  log_.Debug("All components stopped successfully");
}

void Runtime::DoResetSystem() {
  state_machine_->LogAction("Reset System");
  log_.Debug("Resetting components...");
  registry_->ResetAll();
  log_.Debug("All components reset successfully");
}

void Runtime::DoNotifySystemReady(std::uint64_t connection_id) {
  state_machine_->LogAction("Notify System Ready");
  log_.Debug("Getting report from all components");
  msg::Report report = registry_->GetReportFromAll();
  msg::Status status = registry_->GetStatusFromAll();
  uplink_->SystemReady(connection_id, report, status);
}

void Runtime::DoUpdateComponents(std::shared_ptr<const msg::Request> request) {
  state_machine_->LogAction("Update Components");
  log_.Debug("Updating components");
  registry_->UpdateAll(std::move(request));
}

void Runtime::DoQueryComponents() { registry_->QueryAll(); }

void Runtime::DoSendUnregister() {
  state_machine_->LogAction("Send Unregister");
  uplink_->Unregister();
}

void Runtime::DoSendReport() {
  state_machine_->LogAction("Send Report");
  log_.Debug("Getting report from all components");
  uplink_->SendReport(registry_->GetReportFromAll());
}

void Runtime::DoSendStatus() { uplink_->SendStatus(registry_->GetStatusFromAll()); }

void Runtime::DoPrintQrCode() {
  state_machine_->LogAction("Print QR-Code");
  base::Result<runshared::RegistrationInfo> info =
      runshared::NewRegistrationInfo(context_->registration());
  if (!info.ok() || !info->image_text) return;
  std::string_view text = info->image_text->data;
  for (;;) {
    const std::size_t end = text.find('\n');
    log_.Info(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void Runtime::DoMarkPendingReport() { cadence_.ScheduleReport(state_machine_); }

}  // namespace cv::runtime
