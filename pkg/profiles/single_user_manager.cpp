#include "pkg/profiles/single_user_manager.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/profiles/translate_events.h"
#include "pkg/profiles/unregister_node.h"
#include "pkg/runtime/runshared/records/runtime_events.h"

namespace cv::profiles {

using profshared::ErrNoActiveProfile;
using profshared::ErrNotApplicable;
using profshared::ErrProfileNotFound;
using profshared::ErrResetFailed;
using profshared::Profile;

ProfilesManagerSingleUser::ProfilesManagerSingleUser(system::SystemCfg cfg, SingleUserParts parts)
    : ProfileQueryForwarder({}),
      log_(logging::NewLogger("Profiles")),
      system_cfg_(std::move(cfg)),
      runtime_launch_(std::move(parts.launch)),
      runtime_api_(std::move(parts.runtime)),
      runtime_context_(std::move(parts.context)),
      last_active_recorder_(std::move(parts.last_active_recorder)),
      metadata_store_(std::move(parts.metadata_store)),
      tables_(parts.tables != nullptr ? *parts.tables : DefaultProfileEventTables()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_threads_ = std::move(cancel);
  translator_ = StartProfileEventTranslator(ctx, {*this, *this, *this}, tables_);
  // Subscribed before the constructor returns, so no registration change is missed.
  watcher_ = std::make_unique<EventReader>(
      "profile-watch", tables_.bus(), ctx,
      [this](const events::Event& event) { HandleProfileEvent(event); });
}

ProfilesManagerSingleUser::~ProfilesManagerSingleUser() {
  cancel_threads_();
  translator_.reset();
  watcher_.reset();
}

base::Error ProfilesManagerSingleUser::Start() { return runtime_launch_->Start(); }
void ProfilesManagerSingleUser::Stop() { runtime_launch_->Stop(); }
void ProfilesManagerSingleUser::WaitStopped() { runtime_launch_->WaitStopped(); }

bool ProfilesManagerSingleUser::IsVisibleProfile(const std::string& subject,
                                                 const std::string& profile_id) {
  return subject.empty() && profile_id == kSystemProfileID;
}

bool ProfilesManagerSingleUser::IsActive() const {
  base::ReaderLock lock(active_mu_);
  return is_active_;
}

void ProfilesManagerSingleUser::SetActive(bool active) {
  base::MutexLock lock(active_mu_);
  is_active_ = active;
}

base::Result<std::string> ProfilesManagerSingleUser::SystemProfileName(const base::Context& ctx) {
  base::Result<std::string> stored = metadata_store_.Name();
  if (!stored.ok()) {
    log_.Warnf("Loading system profile name: {}", stored.error());
  } else if (!stored->empty()) {
    return *stored;
  }
  CV_ASSIGN_OR_RETURN(runshared::RegistrationInfo registration,
                      runtime_api_->GetRegistrationInfo(ctx));
  const std::string organization(base::TrimSpace(registration.organization_name));
  if (registration.is_registered && !organization.empty()) {
    if (base::Error err = metadata_store_.SaveName(organization)) {
      return base::Errorf("saving system profile name: {}", err);
    }
    return organization;
  }
  return std::string(kSystemProfileDefaultName);
}

base::Result<Profile> ProfilesManagerSingleUser::BuildProfile(const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(std::string name, SystemProfileName(ctx));
  return profshared::NewProfile(ctx, runtime_api_.get(), "", kSystemProfileID, name,
                                system_cfg_.controller, true, IsActive());
}

void ProfilesManagerSingleUser::RecordLastActiveProfile() {
  if (!last_active_recorder_) return;
  if (base::Error err = last_active_recorder_->SetLastActiveProfileID("", kSystemProfileID)) {
    log_.Errorf("record last active system profile: {}", err);
  }
}

void ProfilesManagerSingleUser::ClearLastActiveProfile() {
  if (!last_active_recorder_) return;
  if (base::Error err = last_active_recorder_->ClearLastActiveProfileID("")) {
    log_.Errorf("clear last active system profile: {}", err);
  }
}

base::Result<runshared::RuntimeInfo> ProfilesManagerSingleUser::GetAgentInfo(
    const base::Context& ctx) {
  return runtime_api_->GetRuntimeInfo(ctx);
}

base::Result<runshared::AgentStats> ProfilesManagerSingleUser::GetAgentStats(
    const base::Context& ctx) {
  return runtime_api_->GetRuntimeStats(ctx);
}

base::Result<runshared::SupportSubmission> ProfilesManagerSingleUser::SendSupportDiagnostics(
    const base::Context& ctx, const runshared::SupportRequest& request) {
  std::shared_ptr<runshared::SupportService> support;
  if (runtime_context_) support = runtime_context_->support.Get();
  if (!support) {
    return runshared::SupportError::New(std::string(runshared::kSupportDeliveryUnavailable), true,
                                        "support delivery service is unavailable");
  }
  return support->SendSupportDiagnostics(ctx, request);
}

base::Result<std::vector<profshared::ProfileBrief>> ProfilesManagerSingleUser::ListProfiles(
    const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(std::string name, SystemProfileName(ctx));
  CV_ASSIGN_OR_RETURN(profshared::ProfileBrief brief,
                      profshared::NewProfileBrief(ctx, runtime_api_.get(), kSystemProfileID, name,
                                                  true, IsActive()));
  return std::vector<profshared::ProfileBrief>{std::move(brief)};
}

base::Result<Profile> ProfilesManagerSingleUser::GetProfile(const base::Context& ctx,
                                                            const std::string& profile_id) {
  if (profile_id != kSystemProfileID) return ErrProfileNotFound;
  return BuildProfile(ctx);
}

base::Result<Profile> ProfilesManagerSingleUser::GetProfileByName(const base::Context& ctx,
                                                                  const std::string& name) {
  CV_ASSIGN_OR_RETURN(Profile profile, BuildProfile(ctx));
  if (profile.name != name) return ErrProfileNotFound;
  return profile;
}

base::Result<Profile> ProfilesManagerSingleUser::UpdateProfile(
    const base::Context& ctx, const std::string& profile_id,
    const profshared::UpdateProfile& update) {
  if (profile_id != kSystemProfileID) return ErrProfileNotFound;
  if (!update.name) return BuildProfile(ctx);
  const std::string name(base::TrimSpace(*update.name));
  if (name.empty()) return base::Error::New("profile name must not be empty");
  if (base::Error err = metadata_store_.SaveName(name)) {
    return base::Errorf("saving system profile name: {}", err);
  }
  const std::uint64_t ticket = tables_.TakeProfileTicket();
  CV_ASSIGN_OR_RETURN(Profile profile, BuildProfile(ctx));
  tables_.PublishProfileUpdatedSnapshot("", profile, ticket);
  return profile;
}

base::Error ProfilesManagerSingleUser::ResetSystemProfile(const base::Context& ctx,
                                                          bool forget_only) {
  if (forget_only) {
    if (base::Error err = runtime_api_->ForgetRegistration(ctx)) {
      return base::Errorf("{}: forgetting system profile registration: {}", ErrResetFailed, err);
    }
  } else if (base::Error err = UnregisterNode(ctx, *runtime_api_)) {
    return base::Errorf("{}: unregistering system profile: {}", ErrResetFailed, err);
  }
  SetActive(false);
  ClearLastActiveProfile();
  if (base::Error err = metadata_store_.Clear()) {
    return base::Errorf("{}: clearing system profile name: {}", ErrResetFailed, err);
  }
  return {};
}

base::Error ProfilesManagerSingleUser::DeleteProfile(const base::Context& ctx,
                                                     const std::string& profile_id,
                                                     const DeleteProfileOptions& options) {
  if (profile_id != kSystemProfileID) return ErrProfileNotFound;
  return ResetSystemProfile(ctx, options.force_local);
}

base::Error ProfilesManagerSingleUser::Reset(const base::Context& ctx) {
  return ResetSystemProfile(ctx, false);
}

base::Result<Profile> ProfilesManagerSingleUser::GetUsedProfile(const base::Context& ctx) {
  return BuildProfile(ctx);
}

base::Error ProfilesManagerSingleUser::ClearUsedProfile(const base::Context&) { return {}; }

base::Result<Profile> ProfilesManagerSingleUser::GetStandbyProfile(const base::Context& ctx,
                                                                   const std::string& controller) {
  const std::string_view host = base::TrimSpace(controller);
  if (!host.empty() && host != system_cfg_.controller) return ErrNotApplicable;
  CV_ASSIGN_OR_RETURN(Profile profile, BuildProfile(ctx));
  if (profile.registration.is_registered) return ErrProfileNotFound;
  // The user joins: a registration forgotten on this node may be taken up again.
  if (base::Error err = runtime_api_->ResumeRegistration(ctx)) {
    return base::Errorf("resuming registration: {}", err);
  }
  return profile;
}

base::Result<Profile> ProfilesManagerSingleUser::UnregisterProfile(const base::Context& ctx,
                                                                   const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(Profile profile, BuildProfile(ctx));
  if (profile_id != profile.id) return ErrProfileNotFound;
  if (base::Error err = UnregisterNode(ctx, *runtime_api_)) {
    return base::Errorf("unregistering: {}", err);
  }
  if (base::Error err = metadata_store_.Clear()) {
    return base::Errorf("clearing system profile name: {}", err);
  }
  return profile;
}

base::Result<Profile> ProfilesManagerSingleUser::GetActiveProfile(const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(Profile profile, BuildProfile(ctx));
  if (!IsActive()) return ErrNoActiveProfile;
  return profile;
}

base::Result<Profile> ProfilesManagerSingleUser::ActivateProfile(const base::Context& ctx,
                                                                 const std::string& profile_id) {
  if (profile_id != kSystemProfileID) return ErrProfileNotFound;
  bool was_active;
  {
    base::MutexLock lock(active_mu_);
    was_active = std::exchange(is_active_, true);
  }
  if (base::Error err = runtime_api_->Activate(ctx)) {
    SetActive(was_active);
    return base::Errorf("bringing up connection: {}", err);
  }
  const std::uint64_t ticket = tables_.TakeProfileTicket();
  CV_ASSIGN_OR_RETURN(Profile profile, BuildProfile(ctx));
  RecordLastActiveProfile();
  tables_.PublishProfileUpdatedSnapshot("", profile, ticket);
  return profile;
}

base::Result<Profile> ProfilesManagerSingleUser::DeactivateProfile(
    const base::Context& ctx, const std::string& profile_id,
    const DeactivateProfileOptions& options) {
  if (profile_id != kSystemProfileID) return ErrProfileNotFound;
  bool was_active;
  {
    base::MutexLock lock(active_mu_);
    was_active = std::exchange(is_active_, false);
  }
  if (base::Error err = runtime_api_->Deactivate(ctx)) {
    SetActive(was_active);
    return base::Errorf("tearing down connection: {}", err);
  }
  const std::uint64_t ticket = tables_.TakeProfileTicket();
  CV_ASSIGN_OR_RETURN(Profile profile, BuildProfile(ctx));
  if (!options.preserve_resume_candidate) ClearLastActiveProfile();
  tables_.PublishProfileUpdatedSnapshot("", profile, ticket);
  return profile;
}

void ProfilesManagerSingleUser::HandleProfileEvent(const events::Event& event) {
  if (event.type != runshared::kEventRegistrationStateChanged) return;
  const auto* payload =
      dynamic_cast<const runshared::EventRegistrationStatePayload*>(event.payload.get());
  if (payload == nullptr || payload->id != kSystemProfileID) return;
  HandleRegistrationChange(payload->is_registered);
}

void ProfilesManagerSingleUser::HandleRegistrationChange(bool is_registered) {
  const base::Context ctx = base::Background();
  if (is_registered) {
    if (base::Result<std::string> name = SystemProfileName(ctx); !name.ok()) {
      log_.Warnf("Initializing system profile name after registration: {}", name.error());
    }
    if (base::Result<Profile> activated = ActivateProfile(ctx, kSystemProfileID); !activated.ok()) {
      log_.Warnf("Auto-activating newly registered profile {}: {}", base::Quote(kSystemProfileID),
                 activated.error());
    }
    return;
  }
  if (base::Error err = metadata_store_.Clear()) {
    log_.Warnf("Clearing system profile name after unregister: {}", err);
    return;
  }
  const std::uint64_t ticket = tables_.TakeProfileTicket();
  if (base::Result<Profile> profile = BuildProfile(ctx); profile.ok()) {
    tables_.PublishProfileUpdatedSnapshot("", *profile, ticket);
  }
}

base::Result<ProfileTarget> ProfilesManagerSingleUser::LookupProfile(
    const base::Context&, const std::string& profile_id) {
  if (profile_id != kSystemProfileID) return profshared::ErrProfileNotFound;
  return ProfileTarget{runtime_api_.get(), runtime_context_};
}

base::Result<runtime::NodeEventSubscription> ProfilesManagerSingleUser::SubscribeProfileEvents(
    const base::Context& ctx, const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(profshared::Profile profile, BuildProfile(ctx));
  if (profile_id != profile.id) return profshared::ErrProfileNotFound;
  return runtime_api_->SubscribeEvents(ctx);
}

}  // namespace cv::profiles
