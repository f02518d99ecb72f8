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

Handler handleAgentInfoGet(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeResult(res, manager->GetAgentInfo(req.ctx));
  };
}

Handler handleAgentStatsGet(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeResult(res, manager->GetAgentStats(req.ctx));
  };
}

Handler handleUsedProfileGet(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeResult(res, manager->GetUsedProfile(req.ctx));
  };
}

Handler handleUsedProfileUnusePost(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeAPIError(res, manager->ClearUsedProfile(req.ctx));
  };
}

Handler handleActiveProfileGet(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeResult(res, manager->GetActiveProfile(req.ctx));
  };
}

Handler handleStandbyProfileGet(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    base::Result<profshared::Profile> profile =
        manager->GetStandbyProfile(req.ctx, firstQueryValue(req, "controller"));
    if (profile.ok()) res.headers.Set("Cache-Control", "no-store");
    writeResult(res, profile);
  };
}

Handler handleResetPost(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeAPIError(res, manager->Reset(req.ctx));
  };
}

Handler handleProfilesGet(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    const std::optional<std::string> given = givenQueryValue(req, "name");
    if (!given) {
      writeResult(res, manager->ListProfiles(req.ctx));
      return;
    }
    // A blank name names no profile; it must not read as the whole list.
    const std::string name(base::TrimSpace(*given));
    if (name.empty()) {
      writeError(res, 400, "invalid_argument", "profile name must not be empty");
      return;
    }
    base::Result<profshared::Profile> profile = manager->GetProfileByName(req.ctx, name);
    if (!profile.ok()) {
      writeAPIError(res, profile.error());
      return;
    }
    writeSuccess(res, base::Json::array({base::Json(*profile)}));
  };
}

Handler handleProfileGet(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeResult(res, manager->GetProfile(req.ctx, std::string(req.Var("id"))));
  };
}

Handler handleProfilePatch(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    profshared::UpdateProfile update;
    if (decodeJSONBody(req.body,
                       {.known = kUpdateProfileMembers,
                        .refuse_unknown = true,
                        .allow_empty = true,
                        .refuse_trailing = false},
                       update)) {
      writeError(res, 422, "invalid_argument", "invalid JSON body");
      return;
    }
    writeResult(res, manager->UpdateProfile(req.ctx, std::string(req.Var("id")), update));
  };
}

Handler handleProfileDelete(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    const std::string text = firstQueryValue(req, "forceLocal");
    std::optional<bool> force_local = text.empty() ? false : parseBoolWord(text);
    if (!force_local) {
      writeError(res, 422, "invalid_argument", "forceLocal must be a boolean");
      return;
    }
    writeAPIError(res, manager->DeleteProfile(req.ctx, std::string(req.Var("id")),
                                              {.force_local = *force_local}));
  };
}

Handler handleProfileUpPost(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeResult(res, manager->ActivateProfile(req.ctx, std::string(req.Var("id"))));
  };
}

Handler handleProfileDownPost(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeResult(res, manager->DeactivateProfile(req.ctx, std::string(req.Var("id")),
                                                {.preserve_resume_candidate = false}));
  };
}

Handler handleProfileUnregisterPost(const RouteDeps& deps) {
  return [manager = deps.profiles](Request& req, Response& res) {
    writeResult(res, manager->UnregisterProfile(req.ctx, std::string(req.Var("id"))));
  };
}

}  // namespace cv::api
