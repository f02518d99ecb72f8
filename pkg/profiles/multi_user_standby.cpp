// Standby profiles: the profile a user joins a network with, its promotion to a regular profile
// once the controller registered its node, and the deletion of a profile whose registration
// was withdrawn.
#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "pkg/profiles/controller_host.h"
#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/profiles/subject.h"

namespace cv::profiles {

using profshared::Profile;
using profshared::ProfileDBO;

base::Result<Profile> ProfilesManagerMultiUser::GetStandbyProfile(const base::Context& ctx,
                                                                  const std::string& controller) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  CV_ASSIGN_OR_RETURN(ProfileRuntimePtr rt, EnsureStandbyProfile(ctx, pctx, controller));
  return rt->Profile(ctx, *pctx);
}

base::Result<ProfileRuntimePtr> ProfilesManagerMultiUser::EnsureStandbyProfile(
    const base::Context& ctx, const ContextPtr& pctx, const std::string& controller) {
  StandbyLock standby_lock(standby_mu_);
  std::string host(base::TrimSpace(controller));
  if (host.empty()) {
    host = pctx->SystemCfg().controller;
  } else {
    CV_RETURN_IF_ERROR(ValidateControllerHost(host));
  }
  ProfileRuntimePtr previous = GetStandbyProfileRuntimeForSubject(pctx->Subject());
  if (previous) {
    CV_ASSIGN_OR_RETURN(bool promoted, PromoteRegisteredStandbyProfile(ctx, *pctx, previous));
    if (promoted) previous = nullptr;
  }
  if (previous && previous->DBO().controller == host) return previous;

  CV_ASSIGN_OR_RETURN(ProfileDBO dbo, store_.CreateStandby(*pctx, host));
  base::Result<ProfileRuntimePtr> made = new_profile_runtime_(*pctx, dbo);
  if (!made.ok()) {
    // The new record goes again; whatever stays of it is deleted as stale at the next start.
    store_.Delete(*pctx, dbo.id).IgnoreError();
    return made.error();
  }
  {
    CacheWriteLock lock(cache_.mu);
    CacheProfileRuntimeLocked(lock, *made);
    if (previous) UncacheProfileRuntimeLocked(lock, previous, "");
  }
  if (previous) {
    previous->Stop();
    previous->WaitStopped();
    if (base::Error err = store_.Delete(*pctx, previous->ID())) {
      log_.Warnf("Deleting replaced standby profile {} of user {}: {}", base::Quote(previous->ID()),
                 base::Quote(pctx->Subject()), err);
    }
  }
  return *made;
}

void ProfilesManagerMultiUser::RemoveStandbyProfile(const profshared::Context& pctx,
                                                    const ProfileRuntimePtr& rt) {
  {
    CacheWriteLock lock(cache_.mu);
    if (!HoldsLocked(lock, rt)) return;
    UncacheProfileRuntimeLocked(lock, rt, "");
  }
  rt->Stop();
  rt->WaitStopped();
  if (base::Error err = store_.Delete(pctx, rt->ID())) {
    log_.Warnf("Deleting replaced standby profile {} of user {}: {}", base::Quote(rt->ID()),
               base::Quote(pctx.Subject()), err);
  }
}

base::Result<bool> ProfilesManagerMultiUser::PromoteRegisteredStandbyProfile(
    const base::Context& ctx, const profshared::Context& pctx, const ProfileRuntimePtr& rt) {
  if (!rt || !rt->DBO().is_standby) return false;
  base::Result<runshared::RegistrationInfo> registration = rt->API().GetRegistrationInfo(ctx);
  if (!registration.ok()) {
    return base::Errorf("get registration info for standby {}: {}", base::Quote(rt->ID()),
                        registration.error());
  }
  if (!registration->is_registered) return false;
  return PromoteStandbyProfile(pctx.Subject(), rt->ID());
}

base::Result<bool> ProfilesManagerMultiUser::PromoteStandbyProfile(const std::string& subject,
                                                                   const std::string& id) {
  OperationLock op_lock(operation_mu_);
  const base::Context ctx = WithSubject(base::Background(), subject);
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  ProfileRuntimePtr rt = GetProfileRuntimeForSubjectAndID(subject, id);
  if (!rt || !rt->DBO().is_standby) return false;
  base::Result<runshared::RegistrationInfo> registration = rt->API().GetRegistrationInfo(ctx);
  if (!registration.ok()) {
    return base::Errorf("get registration info for standby {}: {}", base::Quote(id),
                        registration.error());
  }
  base::Result<std::string> name = store_.NextAvailableName(
      *pctx, std::string(base::TrimSpace(registration->organization_name)), id);
  if (!name.ok()) {
    return base::Errorf("allocate profile name for standby {}: {}", base::Quote(id), name.error());
  }
  const ProfileDBO kept = rt->DBO();
  ProfileDBO promoted = kept;
  promoted.name = *name;
  promoted.is_standby = false;
  base::Result<ProfileDBO> written = store_.Update(*pctx, promoted);
  if (!written.ok()) {
    return base::Errorf("persist promoted standby {}: {}", base::Quote(id), written.error());
  }
  {
    CacheWriteLock lock(cache_.mu);
    if (!HoldsLocked(lock, rt) || !rt->DBO().is_standby) {
      lock.Unlock();
      if (base::Result<ProfileDBO> back = store_.Update(*pctx, kept); !back.ok()) {
        return base::Errorf("rolling back raced standby promotion {}: {}", base::Quote(id),
                            back.error());
      }
      return false;
    }
    UncacheProfileRuntimeLocked(lock, rt, "");
    rt->SetDBO(*written);
    CacheProfileRuntimeLocked(lock, rt);
  }
  if (base::Result<Profile> used = SetUsedProfileLocked(op_lock, ctx, id); !used.ok()) {
    {
      CacheWriteLock lock(cache_.mu);
      if (HoldsLocked(lock, rt)) {
        UncacheProfileRuntimeLocked(lock, rt, written->name);
        rt->SetDBO(kept);
        CacheProfileRuntimeLocked(lock, rt);
      }
    }
    base::Error err =
        base::Errorf("making promoted standby {} current: {}", base::Quote(id), used.error());
    if (base::Result<ProfileDBO> back = store_.Update(*pctx, kept); !back.ok()) {
      return base::Errorf("{}\nrolling back standby promotion {}: {}", err, base::Quote(id),
                          back.error());
    }
    return err;
  }
  tables_.MarkRegistrationEventSuppressed(subject, id);
  CV_ASSIGN_OR_RETURN(Profile profile, rt->Profile(ctx, *pctx));
  PublishProfileEvent(kEventProfileCreated, subject, std::move(profile));
  return true;
}

base::Error ProfilesManagerMultiUser::DeleteUnregisteredProfile(const std::string& subject,
                                                                const std::string& id) {
  ProfileRuntimePtr rt = GetProfileRuntimeForSubjectAndID(subject, id);
  if (!rt || rt->DBO().is_standby) return {};
  const base::Context ctx = WithSubject(base::Background(), subject);
  // A welcome of another organisation ends the registration and records the new one at once:
  // the runtime answers once it has, and a profile registered again stays.
  base::Result<runshared::RegistrationInfo> registration = rt->API().GetRegistrationInfo(ctx);
  if (registration.ok() && registration->is_registered) {
    log_.Debugf("Profile {} of user {} is registered again; keeping it", base::Quote(id),
                base::Quote(subject));
    return {};
  }
  base::Error err = DeleteProfile(ctx, id, {});
  if (err.Is(profshared::ErrProfileNotFound)) return {};
  return err;
}

}  // namespace cv::profiles
