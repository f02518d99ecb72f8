#include <array>
#include <optional>
#include <string>

#include "base/strings.h"
#include "pkg/api/body_decode.h"
#include "pkg/api/query_params.h"
#include "pkg/api/route_helpers.h"

namespace cv::api {
namespace {

constexpr std::array<KnownMember, 1> kUpdateProfileMembers = {{{"name"}}};

}  // namespace

Handler HandleAgentInfoGet(const RouteDeps& deps) {
  return [status = deps.profiles.status](Request& req, Response& res) {
    WriteResult(res, status->GetAgentInfo(req.ctx));
  };
}

Handler HandleAgentStatsGet(const RouteDeps& deps) {
  return [status = deps.profiles.status](Request& req, Response& res) {
    WriteResult(res, status->GetAgentStats(req.ctx));
  };
}

Handler HandleUsedProfileGet(const RouteDeps& deps) {
  return [records = deps.profiles.records](Request& req, Response& res) {
    WriteResult(res, records->GetUsedProfile(req.ctx));
  };
}

Handler HandleUsedProfileUnusePost(const RouteDeps& deps) {
  return [lifecycle = deps.profiles.lifecycle](Request& req, Response& res) {
    WriteAPIError(res, lifecycle->ClearUsedProfile(req.ctx));
  };
}

Handler HandleActiveProfileGet(const RouteDeps& deps) {
  return [records = deps.profiles.records](Request& req, Response& res) {
    WriteResult(res, records->GetActiveProfile(req.ctx));
  };
}

Handler HandleStandbyProfileGet(const RouteDeps& deps) {
  return [records = deps.profiles.records](Request& req, Response& res) {
    base::Result<profshared::Profile> profile =
        records->GetStandbyProfile(req.ctx, FirstQueryValue(req, "controller"));
    if (profile.ok()) res.headers.Set("Cache-Control", "no-store");
    WriteResult(res, profile);
  };
}

Handler HandleResetPost(const RouteDeps& deps) {
  return [lifecycle = deps.profiles.lifecycle](Request& req, Response& res) {
    WriteAPIError(res, lifecycle->Reset(req.ctx));
  };
}

Handler HandleProfilesGet(const RouteDeps& deps) {
  return [records = deps.profiles.records](Request& req, Response& res) {
    const std::optional<std::string> given = GivenQueryValue(req, "name");
    if (!given) {
      WriteResult(res, records->ListProfiles(req.ctx));
      return;
    }
    // A blank name names no profile; it must not read as the whole list.
    const std::string name(base::TrimSpace(*given));
    if (name.empty()) {
      WriteError(res, 400, "invalid_argument", "profile name must not be empty");
      return;
    }
    base::Result<profshared::Profile> profile = records->GetProfileByName(req.ctx, name);
    if (!profile.ok()) {
      WriteAPIError(res, profile.error());
      return;
    }
    WriteSuccess(res, base::Json::array({base::Json(*profile)}));
  };
}

Handler HandleProfileGet(const RouteDeps& deps) {
  return [records = deps.profiles.records](Request& req, Response& res) {
    WriteResult(res, records->GetProfile(req.ctx, std::string(req.Var("id"))));
  };
}

Handler HandleProfilePatch(const RouteDeps& deps) {
  return [lifecycle = deps.profiles.lifecycle](Request& req, Response& res) {
    profshared::UpdateProfile update;
    if (DecodeJSONBody(req.body,
                       {.known = kUpdateProfileMembers,
                        .refuse_unknown = true,
                        .allow_empty = true,
                        .refuse_trailing = false},
                       update)) {
      WriteError(res, 422, "invalid_argument", "invalid JSON body");
      return;
    }
    WriteResult(res, lifecycle->UpdateProfile(req.ctx, std::string(req.Var("id")), update));
  };
}

Handler HandleProfileDelete(const RouteDeps& deps) {
  return [lifecycle = deps.profiles.lifecycle](Request& req, Response& res) {
    const std::string text = FirstQueryValue(req, "forceLocal");
    std::optional<bool> force_local = text.empty() ? false : ParseBoolWord(text);
    if (!force_local) {
      WriteError(res, 422, "invalid_argument", "forceLocal must be a boolean");
      return;
    }
    WriteAPIError(res, lifecycle->DeleteProfile(req.ctx, std::string(req.Var("id")),
                                                {.force_local = *force_local}));
  };
}

Handler HandleProfileUpPost(const RouteDeps& deps) {
  return [lifecycle = deps.profiles.lifecycle](Request& req, Response& res) {
    WriteResult(res, lifecycle->ActivateProfile(req.ctx, std::string(req.Var("id"))));
  };
}

Handler HandleProfileDownPost(const RouteDeps& deps) {
  return [lifecycle = deps.profiles.lifecycle](Request& req, Response& res) {
    WriteResult(res, lifecycle->DeactivateProfile(req.ctx, std::string(req.Var("id")),
                                                  {.preserve_resume_candidate = false}));
  };
}

Handler HandleProfileUnregisterPost(const RouteDeps& deps) {
  return [lifecycle = deps.profiles.lifecycle](Request& req, Response& res) {
    WriteResult(res, lifecycle->UnregisterProfile(req.ctx, std::string(req.Var("id"))));
  };
}

}  // namespace cv::api
