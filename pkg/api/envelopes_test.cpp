#include "pkg/api/envelopes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/api/errors.h"
#include "pkg/filestore/path_error.h"
#include "pkg/networkinventory/error.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::api {
namespace {

TEST(EnvelopesTest, EveryErrorRowWrappedKeepsItsCodeAndFullText) {
  struct Case {
    base::Error err;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {ErrUnauthorized, 401, "unauthorized"},
      {ErrInvalidQueryParameter, 400, "invalid_argument"},
      {runshared::ErrInvalidDNSTraceRequest, 400, "invalid_dns_trace"},
      {runshared::ErrDNSResolverNotFound, 404, "dns_resolver_not_found"},
      {profshared::ErrProfileNotFound, 404, "profile_not_found"},
      {profshared::ErrProfileNameAlreadyExists, 409, "profile_name_conflict"},
      {profshared::ErrNoProfileInUse, 404, "no_profile_in_use"},
      {profshared::ErrNoActiveProfile, 404, "no_active_profile"},
      {profshared::ErrNotApplicable, 501, "not_applicable"},
      {profshared::ErrNotOnBehalfOfAnyUser, 403, "no_subject"},
      {profshared::ErrNotYetSupported, 501, "not_supported"},
      {profshared::ErrResetFailed, 500, "reset_failed"},
      {profshared::ErrProfileNotUp, 409, "profile_not_up"},
      {runshared::ErrFirewallDisabled, 409, "firewall_disabled"},
      {runshared::ErrNATDisabled, 409, "nat_disabled"},
      {runshared::ErrConnectionTrackingDisabled, 409, "conntrack_disabled"},
      {filestore::ErrNotExist, 404, "not_found"},
      {runshared::ErrNetworkNotFound, 404, "network_not_found"},
      {runshared::ErrNetworkAlreadyAttached, 409, "network_already_attached"},
      {runshared::ErrNodeLifecycleEntryNotFound, 404, "not_found"},
      {runshared::ErrConnectivityTargetGroupNotFound, 404, "not_found"},
      {runshared::ErrInvalidConnectivityTargetSelection, 422, "invalid_argument"},
      {runshared::ErrConnectivityCommandUnavailable, 409, "conflict"},
      {runshared::ErrNodeLifecycleServiceUnavailable, 503, "service_unavailable"},
      {runshared::ErrDiagnosticsUnavailable, 400, "invalid_argument"},
      {base::Error::New("name must not be empty"), 400, "invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    const base::Error wrapped = base::Wrap(c.err, "profile p1");
    Response res;
    WriteAPIError(res, wrapped);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, base::Json({{"status", "error"},
                                    {"code", c.code},
                                    {"message", "profile p1: " + c.err.Message()}})
                                .dump() +
                            "\n");
  }
}

TEST(EnvelopesTest, InventoryErrorsByCodeAndFirst) {
  struct Case {
    std::string code;
    int status;
  };
  const std::vector<Case> cases = {
      {"invalid_request", 400},
      {"unauthenticated", 401},
      {"forbidden", 403},
      {"target_not_found", 404},
      {"profile_not_up", 409},
      {"target_inactive", 409},
      {"throttled", 429},
      {"inventory_unsupported", 501},
      {"internal", 502},
      {"response_too_large", 502},
      {"inventory_disabled", 503},
      {"destination_offline", 503},
      {"timeout", 504},
      {"something_new", 502},
  };
  const base::Error cause = base::Error::New("dial failed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Wrapped together with a mapped value: the inventory error decides, with its own text.
    base::Error err =
        base::Errorf("query {} ({})", networkinventory::NewError(c.code, false, "", cause),
                     profshared::ErrProfileNotUp);
    APIErrorAnswer answer = MapAPIError(err);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, "dial failed");
  }
}

TEST(EnvelopesTest, NoErrorIs204AndHTMLCharactersAreEscaped) {
  Response res;
  res.headers.Set("Content-Type", "text/plain");
  WriteAPIError(res, {});
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(res.body.empty());
  EXPECT_FALSE(res.headers.Has("Content-Type"));

  WriteAPIError(res, base::Error::New("<b> & \"c\""));
  EXPECT_EQ(res.body,
            R"({"status":"error","code":"invalid_argument","message":"\u003cb\u003e \u0026 \"c\""})"
            "\n");
  base::Json back = base::Json::parse(res.body);
  EXPECT_EQ(back["message"], "<b> & \"c\"");

  WriteSuccess(res, base::Json::array());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"success\",\"data\":[]}\n");
}

TEST(EnvelopesTest, APINamesAreTheProfilesValues) {
  EXPECT_TRUE(base::Wrap(profshared::ErrProfileNotFound, "x").Is(ErrProfileNotFound));
  EXPECT_TRUE(base::Wrap(ErrNoSubject, "x").Is(profshared::ErrNotOnBehalfOfAnyUser));
}

}  // namespace
}  // namespace cv::api
