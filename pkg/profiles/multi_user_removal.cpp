// Rename, deletion (with or without the controller), reset of all of a user's profiles and
// unregistration.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/profiles/unregister_node.h"

namespace cv::profiles {

using profshared::ErrProfileNameAlreadyExists;
using profshared::ErrProfileNotFound;
using profshared::ErrResetFailed;
using profshared::Profile;
using profshared::ProfileDBO;

namespace {

struct ResetProfileTarget {
  std::string id;
  std::string name;
  ProfileDBO dbo;
  ProfileRuntimePtr runtime;  // null: stored, no runtime
};

// Errors joined: the texts one per line, each found by identity.
class JoinedError final : public base::ErrorPayload {
 public:
  explicit JoinedError(std::vector<base::Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string text;
    for (const base::Error& err : errors_) text += (text.empty() ? "" : "\n") + err.Message();
    return text;
  }
  std::span<const base::Error> Causes() const override { return errors_; }

 private:
  std::vector<base::Error> errors_;
};

base::Error ResetFailedWith(std::vector<base::Error> failures) {
  failures.insert(failures.begin(), ErrResetFailed);
  return base::Error::From(std::make_shared<JoinedError>(std::move(failures)));
}

}  // namespace

base::Result<Profile> ProfilesManagerMultiUser::UpdateProfile(
    const base::Context& ctx, const std::string& profile_id,
    const profshared::UpdateProfile& update) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(pctx->Subject(), profile_id);
  if (!rt) return ErrProfileNotFound;
  const ProfileDBO current = rt->DBO();
  const std::string name = update.name ? std::string(base::TrimSpace(*update.name)) : "";
  if (!update.name || name == current.name) return rt->Profile(ctx, *pctx);
  if (name.empty()) return base::Error::New("profile name must not be empty");
  base::Result<bool> exists = ProfileNameExists(*pctx, name, profile_id);
  if (!exists.ok()) return base::Errorf("checking profile name: {}", exists.error());
  if (*exists) return ErrProfileNameAlreadyExists;
  ProfileDBO renamed = current;
  renamed.name = name;
  base::Result<ProfileDBO> written = store_.Update(*pctx, renamed);
  if (!written.ok()) return base::Errorf("persist profile update: {}", written.error());
  {
    CacheWriteLock lock(cache_.mu);
    if (!HoldsLocked(lock, rt) || rt->DBO().is_standby) return ErrProfileNotFound;
    UncacheProfileRuntimeLocked(lock, rt, "");
    rt->SetDBO(*written);
    if (const std::shared_ptr<runshared::Context>& context = rt->RuntimeContext()) {
      context->SetRuntimeName(written->name);
    }
    CacheProfileRuntimeLocked(lock, rt);
  }
  return BuildAndPublishProfile(ctx, *pctx, *rt);
}

base::Error ProfilesManagerMultiUser::DeleteProfile(const base::Context& ctx,
                                                    const std::string& profile_id,
                                                    const DeleteProfileOptions& options) {
  OperationLock op_lock(operation_mu_);
  return DeleteProfileLocked(op_lock, ctx, profile_id, options);
}

base::Error ProfilesManagerMultiUser::DeleteProfileLocked(const OperationLock& op_lock,
                                                          const base::Context& ctx,
                                                          const std::string& profile_id,
                                                          const DeleteProfileOptions& options) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  const std::string& subject = pctx->Subject();
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(subject, profile_id);
  if (!rt) return ErrProfileNotFound;
  if (!options.force_local) {
    base::Result<runshared::RegistrationInfo> registration = rt->API().GetRegistrationInfo(ctx);
    if (!registration.ok()) {
      return base::Errorf("getting registration info: {}", registration.error());
    }
    if (registration->is_registered) {
      if (base::Error err = UnregisterNode(ctx, rt->API())) {
        return base::Errorf("unregistering profile: {}", err);
      }
    }
  }
  if (pctx->IsActiveProfileID(profile_id)) {
    if (base::Error err = DeactivateProfileLocked(op_lock, ctx, profile_id, false).error()) {
      return base::Errorf("deactivating active profile: {}", err);
    }
  }
  if (pctx->IsUsedProfileID(profile_id)) {
    if (base::Error err = ClearUsedProfileLocked(op_lock, ctx)) {
      return base::Errorf("clearing used profile: {}", err);
    }
  }
  CV_ASSIGN_OR_RETURN(Profile profile, rt->Profile(ctx, *pctx));
  ProfileRuntimePtr removed;
  {
    CacheWriteLock lock(cache_.mu);
    auto found = cache_.by_id.find({subject, profile_id});
    if (found != cache_.by_id.end()) {
      removed = found->second;
      UncacheProfileRuntimeLocked(lock, removed, profile.name);
    }
  }
  if (removed) {
    removed->Stop();
    removed->WaitStopped();
  }
  CV_RETURN_IF_ERROR(store_.Delete(*pctx, profile_id));
  PublishProfileEvent(kEventProfileDeleted, subject, std::move(profile));
  return {};
}

base::Error ProfilesManagerMultiUser::DeleteStoredProfileForReset(const profshared::Context& pctx,
                                                                  const ProfileDBO& dbo) {
  CV_RETURN_IF_ERROR(store_.Delete(pctx, dbo.id));
  Profile profile;
  profile.id = dbo.id;
  profile.name = dbo.name;
  profile.controller = dbo.controller;
  profile.subject = pctx.Subject();
  PublishProfileEvent(kEventProfileDeleted, pctx.Subject(), std::move(profile));
  return {};
}

base::Error ProfilesManagerMultiUser::Reset(const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  pctx->ClearUsedProfileID();
  base::Result<std::vector<ProfileDBO>> records = store_.List(*pctx);
  if (!records.ok()) {
    pctx->ClearActiveProfileID();
    return ResetFailedWith({base::Errorf("listing profiles: {}", records.error())});
  }
  std::map<std::string, ResetProfileTarget> by_id;
  for (const ProfileDBO& dbo : *records) {
    by_id[dbo.id] = ResetProfileTarget{.id = dbo.id, .name = dbo.name, .dbo = dbo, .runtime = {}};
  }
  for (const ProfileRuntimePtr& rt : GetProfileRuntimesForSubject(pctx->Subject())) {
    const ProfileDBO dbo = rt->DBO();
    by_id[rt->ID()] =
        ResetProfileTarget{.id = rt->ID(), .name = dbo.name, .dbo = dbo, .runtime = rt};
  }
  std::vector<ResetProfileTarget> targets;
  for (auto& [id, target] : by_id) targets.push_back(std::move(target));
  std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });

  std::vector<base::Error> failures;
  for (const ResetProfileTarget& target : targets) {
    base::Error err;
    if (target.runtime && target.dbo.is_standby) {
      RemoveStandbyProfile(*pctx, target.runtime);
    } else if (target.runtime) {
      err = DeleteProfile(ctx, target.id, {});
    } else {
      err = DeleteStoredProfileForReset(*pctx, target.dbo);
    }
    if (err)
      failures.push_back(base::Errorf("deleting profile {}: {}", base::Quote(target.id), err));
  }
  pctx->ClearActiveProfileID();
  if (failures.empty()) return {};
  return ResetFailedWith(std::move(failures));
}

base::Result<Profile> ProfilesManagerMultiUser::UnregisterProfile(const base::Context& ctx,
                                                                  const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(pctx->Subject(), profile_id);
  if (!rt) return ErrProfileNotFound;
  base::Result<runshared::RegistrationInfo> registration = rt->API().GetRegistrationInfo(ctx);
  if (!registration.ok() || registration->is_registered) {
    if (pctx->IsActiveProfileID(profile_id)) {
      CV_RETURN_IF_ERROR(DeactivateProfile(ctx, profile_id, {}).error());
    }
    CV_RETURN_IF_ERROR(UnregisterNode(ctx, rt->API()));
  }
  return rt->Profile(ctx, *pctx);
}

}  // namespace cv::profiles
