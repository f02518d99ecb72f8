// The used and the active profile: activation makes a profile used and active after taking
// down every other connected profile on the machine, whoever owns it.
#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/profiles/subject.h"
#include "pkg/profiles/translate_events.h"

namespace cv::profiles {

using profshared::ErrNoActiveProfile;
using profshared::ErrNoProfileInUse;
using profshared::ErrProfileNotFound;
using profshared::Profile;

base::Result<Profile> ProfilesManagerMultiUser::GetUsedProfile(const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  const std::string used = pctx->UsedProfileID();
  if (!used.empty()) {
    ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(pctx->Subject(), used);
    if (rt) return rt->Profile(ctx, *pctx);
    // Before Start and after WaitStopped no profile is loaded, which makes none stale.
    if (Loaded()) pctx->ClearUsedProfileIDIf(used);
  }
  return ErrNoProfileInUse;
}

base::Result<Profile> ProfilesManagerMultiUser::GetActiveProfile(const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  CV_ASSIGN_OR_RETURN(ProfileRuntimePtr rt, ActiveRuntimeOf(*pctx));
  if (!rt) return ErrNoActiveProfile;
  return rt->Profile(ctx, *pctx);
}

base::Result<Profile> ProfilesManagerMultiUser::SetUsedProfileLocked(
    const OperationLock&, const base::Context& ctx, const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  if (pctx->IsUsedProfileID(profile_id)) return GetUsedProfile(ctx);
  if (!GetVisibleProfileRuntimeForSubjectAndID(pctx->Subject(), profile_id)) {
    return ErrProfileNotFound;
  }
  std::optional<Profile> previous;
  if (!pctx->UsedProfileID().empty()) {
    base::Result<Profile> read = GetUsedProfile(ctx);
    if (!read.ok()) return base::Errorf("getting used profile: {}", read.error());
    previous = *std::move(read);
  }
  if (base::Error err = pctx->SetUsedProfileID(profile_id)) {
    return base::Errorf("set used profile: {}", err);
  }
  CV_ASSIGN_OR_RETURN(Profile used, GetUsedProfile(ctx));
  if (previous) {
    previous->is_in_use = false;
    PublishProfileEvent(kEventProfileUnused, pctx->Subject(), *std::move(previous));
  }
  PublishProfileEvent(kEventProfileUsed, pctx->Subject(), used);
  return used;
}

base::Error ProfilesManagerMultiUser::ClearUsedProfileLocked(const OperationLock&,
                                                             const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  if (pctx->UsedProfileID().empty()) return {};
  CV_ASSIGN_OR_RETURN(Profile used, GetUsedProfile(ctx));
  pctx->ClearUsedProfileID();
  PublishProfileEvent(kEventProfileUnused, pctx->Subject(), std::move(used));
  return {};
}

base::Error ProfilesManagerMultiUser::ClearUsedProfile(const base::Context& ctx) {
  OperationLock op_lock(operation_mu_);
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  if (const std::string active = pctx->ActiveProfileID(); !active.empty()) {
    CV_RETURN_IF_ERROR(DeactivateProfileLocked(op_lock, ctx, active, false).error());
  }
  return ClearUsedProfileLocked(op_lock, ctx);
}

base::Result<Profile> ProfilesManagerMultiUser::ActivateProfile(const base::Context& ctx,
                                                                const std::string& profile_id) {
  OperationLock op_lock(operation_mu_);
  CV_RETURN_IF_ERROR(SetUsedProfileLocked(op_lock, ctx, profile_id).error());
  return ActivateProfileLocked(op_lock, ctx, profile_id);
}

base::Result<Profile> ProfilesManagerMultiUser::ActivateProfileLocked(
    const OperationLock& op_lock, const base::Context& ctx, const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  const std::string& subject = pctx->Subject();
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(subject, profile_id);
  if (!rt) return ErrProfileNotFound;

  if (pctx->IsActiveProfileID(profile_id)) {
    if (ConnectionIsUp(ctx, rt->API())) return rt->Profile(ctx, *pctx);
    CV_RETURN_IF_ERROR(rt->API().Activate(ctx));
    return BuildAndPublishProfile(ctx, *pctx, *rt);
  }
  if (const std::string active = pctx->ActiveProfileID(); !active.empty()) {
    if (base::Error err = DeactivateProfileLocked(op_lock, ctx, active, false).error()) {
      return base::Errorf("deactivating active profile: {}", err);
    }
  }
  for (const ProfileRuntimePtr& other : GetAllRuntimesConnected(ctx)) {
    const base::Context owner_ctx = WithSubject(ctx, other->Subject());
    if (base::Error err = DeactivateProfileLocked(op_lock, owner_ctx, other->ID(), false).error()) {
      return base::Errorf("deactivating profile {} of user {}: {}", base::Quote(other->ID()),
                          base::Quote(other->Subject()), err);
    }
  }
  pctx->SetActiveProfileID(profile_id);
  if (base::Error err = rt->API().Activate(ctx)) {
    pctx->ClearActiveProfileIDIf(profile_id);
    return base::Errorf("bringing up connection for profile {} of user {}: {}",
                        base::Quote(profile_id), base::Quote(subject), err);
  }
  PublishAgentInfoUpdated(*this, tables_, subject);
  RecordLastActiveProfile(subject, profile_id);
  return BuildAndPublishProfile(ctx, *pctx, *rt);
}

base::Result<Profile> ProfilesManagerMultiUser::DeactivateProfile(
    const base::Context& ctx, const std::string& profile_id,
    const DeactivateProfileOptions& options) {
  OperationLock op_lock(operation_mu_);
  return DeactivateProfileLocked(op_lock, ctx, profile_id, options.preserve_resume_candidate);
}

base::Result<Profile> ProfilesManagerMultiUser::DeactivateProfileLocked(
    const OperationLock&, const base::Context& ctx, const std::string& profile_id, bool preserve) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  const std::string& subject = pctx->Subject();
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(subject, profile_id);
  if (!rt) return ErrProfileNotFound;
  base::Result<runshared::ConnectionInfo> connection = rt->API().GetConnectionInfo(ctx);
  const bool was_active = pctx->IsActiveProfileID(profile_id);
  const bool reads_up =
      connection.ok() && (connection->state == runshared::kConnectionStateUp || connection->is_up);
  if (connection.ok() && !was_active && connection->state != runshared::kConnectionStateUp) {
    return rt->Profile(ctx, *pctx);
  }
  if (was_active) pctx->ClearActiveProfileIDIf(profile_id);
  if (base::Error err = rt->API().Deactivate(ctx)) {
    if (was_active) pctx->SetActiveProfileID(profile_id);
    return base::Errorf("tearing down connection for profile {} of user {}: {}",
                        base::Quote(profile_id), base::Quote(subject), err);
  }
  if (was_active) PublishAgentInfoUpdated(*this, tables_, subject);
  if (!preserve && (was_active || reads_up)) ClearLastActiveProfile(subject);
  return BuildAndPublishProfile(ctx, *pctx, *rt);
}

bool ProfilesManagerMultiUser::HasAnyActiveProfile(const base::Context& ctx) {
  {
    CacheReadLock lock(cache_.mu);
    for (const auto& [subject, pctx] : cache_.context_by_subject) {
      if (!pctx->ActiveProfileID().empty()) return true;
    }
  }
  return !GetAllRuntimesConnected(ctx).empty();
}

void ProfilesManagerMultiUser::AutoActivateProfileIfNoActive(const std::string& subject,
                                                             const std::string& profile_id) {
  const base::Context ctx = WithSubject(base::Background(), subject);
  if (HasAnyActiveProfile(ctx)) return;
  if (base::Result<Profile> activated = ActivateProfile(ctx, profile_id); !activated.ok()) {
    log_.Warnf("Auto-activating newly registered profile {} of user {}: {}",
               base::Quote(profile_id), base::Quote(subject), activated.error());
  }
}

void ProfilesManagerMultiUser::RecordLastActiveProfile(const std::string& subject,
                                                       const std::string& profile_id) {
  if (!last_active_recorder_) return;
  if (base::Error err = last_active_recorder_->SetLastActiveProfileID(subject, profile_id)) {
    log_.Errorf("record last active profile for user {}: {}", base::Quote(subject), err);
  }
}

void ProfilesManagerMultiUser::ClearLastActiveProfile(const std::string& subject) {
  if (!last_active_recorder_) return;
  if (base::Error err = last_active_recorder_->ClearLastActiveProfileID(subject)) {
    log_.Errorf("clear last active profile for user {}: {}", base::Quote(subject), err);
  }
}

}  // namespace cv::profiles
