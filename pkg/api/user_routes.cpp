#include <string>
#include <utility>

#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/api/body_decode.h"
#include "pkg/api/errors.h"
#include "pkg/api/route_helpers.h"
#include "pkg/api/user_lifecycle.h"
#include "pkg/profiles/subject.h"

namespace cv::api {

template <class V>
void Fields(V& v, base::RecordOf<UserLifecycleResult> auto& r) {
  v.Field("mode", r.mode);
  v.Field("action", r.action);
  v.Optional("profile", r.profile);
}
CV_DEFINE_TO_JSON(UserLifecycleResult)

namespace {

// The name under which the store keeps the caller's settings: the subject, or in single-user
// mode the empty text.
base::Result<std::string> SettingsSubject(const RouteDeps& deps, const base::Context& ctx) {
  std::string subject = profiles::SubjectFromContext(ctx);
  if (!subject.empty() || !deps.multi_user) return subject;
  return ErrNoSubject;
}

base::Error ApplySettingsPatch(
    const RouteDeps& deps, const Request& req, usersettings::Config& config,
    const std::optional<usersettings::UpdateLaunchPresetSettings>& patch) {
  if (!patch) return {};
  usersettings::LaunchPresetSettings& preset = config.launch_preset;
  if (patch->mode) preset.mode = *patch->mode;
  if (patch->profile_id) preset.profile_id = std::string(base::TrimSpace(*patch->profile_id));
  if (preset.mode == usersettings::kLaunchPresetDisconnected ||
      preset.mode == usersettings::kLaunchPresetResumeLastActive) {
    preset.profile_id.clear();
    return {};
  }
  if (preset.mode != usersettings::kLaunchPresetSpecificProfile) {
    return base::Error::New("invalid launch preset mode");
  }
  if (preset.profile_id.empty()) return base::Error::New("specific_profile requires profileId");
  return deps.profiles.records->GetProfile(req.ctx, preset.profile_id).error();
}

// A lookup or activation that found its profile gone: with clear_stale the stored last active
// id is dropped and the answer is no profile and no error.
base::Result<std::optional<profshared::Profile>> DropStale(const RouteDeps& deps,
                                                           base::Result<profshared::Profile> call,
                                                           bool clear_stale,
                                                           const std::string& subject) {
  if (call.ok()) return std::optional<profshared::Profile>(std::move(call).value());
  if (!clear_stale || !call.error().Is(ErrProfileNotFound)) return call.error();
  CV_RETURN_IF_ERROR(deps.settings->ClearLastActiveProfileID(subject));
  return std::optional<profshared::Profile>();
}

base::Result<std::optional<profshared::Profile>> ResolveLaunchPresetProfile(
    const RouteDeps& deps, const Request& req, const std::string& subject,
    const std::string& profile_id, bool clear_stale) {
  return DropStale(deps, deps.profiles.records->GetProfile(req.ctx, profile_id), clear_stale,
                   subject);
}

base::Result<std::optional<profshared::Profile>> ActivateLaunchPresetProfile(
    const RouteDeps& deps, const Request& req, const std::string& profile_id, bool clear_stale,
    const std::string& subject) {
  return DropStale(deps, deps.profiles.lifecycle->ActivateProfile(req.ctx, profile_id), clear_stale,
                   subject);
}

// Resolves and activates the profile; the result stays "noop" when a stale one was dropped.
base::Error ActivatePreset(const RouteDeps& deps, const Request& req, const std::string& subject,
                           const std::string& profile_id, bool clear_stale,
                           UserLifecycleResult& result) {
  CV_ASSIGN_OR_RETURN(std::optional<profshared::Profile> found,
                      ResolveLaunchPresetProfile(deps, req, subject, profile_id, clear_stale));
  if (!found) return {};
  CV_ASSIGN_OR_RETURN(std::optional<profshared::Profile> activated,
                      ActivateLaunchPresetProfile(deps, req, found->id, clear_stale, subject));
  if (!activated) return {};
  result.action = kUserLifecycleActivated;
  result.profile = std::move(activated);
  return {};
}

base::Result<UserLifecycleResult> RunUserStartupLifecycle(const RouteDeps& deps, const Request& req,
                                                          const std::string& subject,
                                                          const usersettings::Settings& settings) {
  UserLifecycleResult result{.mode = settings.launch_preset.mode,
                             .action = std::string(kUserLifecycleNoop),
                             .profile = std::nullopt};
  const std::string& mode = settings.launch_preset.mode;
  if (mode == usersettings::kLaunchPresetDisconnected) {
    base::Result<profshared::Profile> active = deps.profiles.records->GetActiveProfile(req.ctx);
    if (!active.ok()) {
      if (active.error().Is(ErrNoActiveProfile)) return result;
      return active.error();
    }
    CV_ASSIGN_OR_RETURN(result.profile,
                        deps.profiles.lifecycle->DeactivateProfile(
                            req.ctx, active->id, {.preserve_resume_candidate = false}));
    result.action = kUserLifecycleDeactivated;
    return result;
  }
  if (mode == usersettings::kLaunchPresetSpecificProfile) {
    const std::string id(base::TrimSpace(settings.launch_preset.profile_id));
    if (id.empty()) return ErrProfileNotFound;
    CV_RETURN_IF_ERROR(ActivatePreset(deps, req, subject, id, false, result));
    return result;
  }
  if (mode == usersettings::kLaunchPresetResumeLastActive) {
    const std::string id(base::TrimSpace(settings.last_active_profile_id));
    if (id.empty()) return result;
    CV_RETURN_IF_ERROR(ActivatePreset(deps, req, subject, id, true, result));
    return result;
  }
  return base::Error::New("invalid launch preset mode");
}

}  // namespace

Handler HandleUserConfigGet(const RouteDeps& deps) {
  return [deps](Request& req, Response& res) {
    base::Result<std::string> subject = SettingsSubject(deps, req.ctx);
    if (!subject.ok()) {
      WriteAPIError(res, subject.error());
      return;
    }
    WriteResult(res, deps.settings->Load(*subject));
  };
}

Handler HandleUserConfigPatch(const RouteDeps& deps) {
  return [deps](Request& req, Response& res) {
    usersettings::UpdateSettings patch;
    if (DecodeJSONBody(req.body, {}, patch)) {
      WriteError(res, 422, "invalid_argument", "invalid JSON body");
      return;
    }
    if (patch.last_active_profile_id) {
      WriteError(res, 400, "invalid_argument", "lastActiveProfileId is read-only");
      return;
    }
    base::Result<std::string> subject = SettingsSubject(deps, req.ctx);
    if (!subject.ok()) {
      WriteAPIError(res, subject.error());
      return;
    }
    base::Result<usersettings::Config> config = deps.settings->LoadConfig(*subject);
    if (!config.ok()) {
      WriteAPIError(res, config.error());
      return;
    }
    if (base::Error err = ApplySettingsPatch(deps, req, *config, patch.launch_preset)) {
      WriteAPIError(res, err);
      return;
    }
    if (base::Error err = deps.settings->SaveConfig(*subject, *config)) {
      WriteAPIError(res, err);
      return;
    }
    WriteResult(res, deps.settings->Load(*subject));
  };
}

Handler HandleUserLifecycleStartupPost(const RouteDeps& deps) {
  return [deps](Request& req, Response& res) {
    base::Result<std::string> subject = SettingsSubject(deps, req.ctx);
    if (!subject.ok()) {
      WriteAPIError(res, subject.error());
      return;
    }
    base::Result<usersettings::Settings> settings = deps.settings->Load(*subject);
    if (!settings.ok()) {
      WriteAPIError(res, settings.error());
      return;
    }
    WriteResult(res, RunUserStartupLifecycle(deps, req, *subject, *settings));
  };
}

Handler HandleUserLifecycleShutdownPost(const RouteDeps& deps) {
  return [deps](Request& req, Response& res) {
    base::Result<std::string> subject = SettingsSubject(deps, req.ctx);
    if (!subject.ok()) {
      WriteAPIError(res, subject.error());
      return;
    }
    base::Result<usersettings::Settings> settings = deps.settings->Load(*subject);
    if (!settings.ok()) {
      WriteAPIError(res, settings.error());
      return;
    }
    UserLifecycleResult result{.mode = settings->launch_preset.mode,
                               .action = std::string(kUserLifecycleNoop),
                               .profile = std::nullopt};
    base::Result<profshared::Profile> active = deps.profiles.records->GetActiveProfile(req.ctx);
    if (!active.ok()) {
      if (active.error().Is(ErrNoActiveProfile)) {
        WriteSuccess(res, base::Json(result));
      } else {
        WriteAPIError(res, active.error());
      }
      return;
    }
    base::Result<profshared::Profile> deactivated = deps.profiles.lifecycle->DeactivateProfile(
        req.ctx, active->id, {.preserve_resume_candidate = true});
    if (!deactivated.ok()) {
      WriteAPIError(res, deactivated.error());
      return;
    }
    result.action = kUserLifecycleDeactivated;
    result.profile = std::move(deactivated).value();
    WriteSuccess(res, base::Json(result));
  };
}

}  // namespace cv::api
