#include "pkg/api/apiclient/routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/errors.h"

namespace cv::apiclient {
namespace {

using testing::CannedServer;

class RouteMethodsTest : public testing::CannedServerTest {};

// Each route method's request: method, path and query as sent, and the JSON body.
TEST_F(RouteMethodsTest, EachMethodSendsItsRequest) {
  const std::string id = "a/b c";  // one segment: "a%2Fb%20c"
  const std::string p = "/profiles/a%2Fb%20c";
  using Run = std::function<base::Error(Client&, const base::Context&)>;
  auto status = [](auto result) { return result.ok() ? base::Error() : result.error(); };
  struct Case {
    std::string name;
    Run run;
    std::string method;
    std::string target;
    base::Json body = nullptr;
  };
  runshared::DNSTraceRequest trace;
  trace.name = "example.com";
  usersettings::UpdateSettings settings;
  settings.last_active_profile_id = "p9";
  sysshared::UpdateSystemConfig system_config;
  system_config.log_level = "debug";
  profshared::UpdateProfile rename;
  rename.name = "work";
  runshared::ConnectivityTargetUpdate targets;
  targets.selection.selected_target_ids = {"t1"};
  const std::vector<Case> cases = {
      {"GetHealth", [&](Client& c, auto& x) { return status(c.GetHealth(x)); }, "GET", "/health"},
      {"GetSystemInfo", [&](Client& c, auto& x) { return status(c.GetSystemInfo(x)); }, "GET",
       "/system/info"},
      {"GetSystemConfig", [&](Client& c, auto& x) { return status(c.GetSystemConfig(x)); }, "GET",
       "/system/config"},
      {"UpdateSystemConfig",
       [&](Client& c, auto& x) { return status(c.UpdateSystemConfig(x, system_config)); }, "PATCH",
       "/system/config", base::Json(system_config)},
      {"GetDiagnostics", [&](Client& c, auto& x) { return status(c.GetDiagnostics(x)); }, "GET",
       "/diagnostics"},
      {"SendSupportDiagnostics",
       [&](Client& c, auto& x) { return status(c.SendSupportDiagnostics(x, "t", "", "hi")); },
       "POST",
       "/diagnostics/support",
       {{"title", "t"}, {"text", "hi"}}},
      {"GetUserConfig", [&](Client& c, auto& x) { return status(c.GetUserConfig(x)); }, "GET",
       "/user/config"},
      {"UpdateUserConfig",
       [&](Client& c, auto& x) { return status(c.UpdateUserConfig(x, settings)); },
       "PATCH",
       "/user/config",
       {{"lastActiveProfileId", "p9"}}},
      {"RunUserStartupLifecycle",
       [&](Client& c, auto& x) { return status(c.RunUserStartupLifecycle(x)); }, "POST",
       "/user/lifecycle/startup"},
      {"RunUserShutdownLifecycle",
       [&](Client& c, auto& x) { return status(c.RunUserShutdownLifecycle(x)); }, "POST",
       "/user/lifecycle/shutdown"},
      {"GetAgentInfo", [&](Client& c, auto& x) { return status(c.GetAgentInfo(x)); }, "GET",
       "/agent/info"},
      {"GetAgentStats", [&](Client& c, auto& x) { return status(c.GetAgentStats(x)); }, "GET",
       "/agent/stats"},
      {"ListProfiles", [&](Client& c, auto& x) { return status(c.ListProfiles(x)); }, "GET",
       "/profiles"},
      {"GetProfile", [&](Client& c, auto& x) { return status(c.GetProfile(x, id)); }, "GET", p},
      {"UpdateProfile",
       [&](Client& c, auto& x) { return status(c.UpdateProfile(x, id, rename)); },
       "PATCH",
       p,
       {{"name", "work"}}},
      {"DeleteProfile",
       [&](Client& c, auto& x) { return c.DeleteProfile(x, id, profiles::DeleteProfileOptions{}); },
       "DELETE", p},
      {"DeleteProfile ForceLocal",
       [&](Client& c, auto& x) {
         return c.DeleteProfile(x, id, profiles::DeleteProfileOptions{true});
       },
       "DELETE", p + "?forceLocal=true"},
      {"Reset", [&](Client& c, auto& x) { return c.Reset(x); }, "POST", "/reset"},
      {"GetUsedProfile", [&](Client& c, auto& x) { return status(c.GetUsedProfile(x)); }, "GET",
       "/used-profile"},
      {"GetStandbyProfile",
       [&](Client& c, auto& x) { return status(c.GetStandbyProfile(x, " h:1 ")); }, "GET",
       "/standby-profile?controller=h:1"},
      {"GetStandbyProfile blank",
       [&](Client& c, auto& x) { return status(c.GetStandbyProfile(x, "   ")); }, "GET",
       "/standby-profile"},
      {"ClearUsedProfile", [&](Client& c, auto& x) { return c.ClearUsedProfile(x); }, "POST",
       "/used-profile/unuse"},
      {"GetActiveProfile", [&](Client& c, auto& x) { return status(c.GetActiveProfile(x)); }, "GET",
       "/active-profile"},
      {"UnregisterProfile", [&](Client& c, auto& x) { return status(c.UnregisterProfile(x, id)); },
       "POST", p + "/unregister"},
      {"ActivateProfile", [&](Client& c, auto& x) { return status(c.ActivateProfile(x, id)); },
       "POST", p + "/up"},
      {"DeactivateProfile",
       [&](Client& c, auto& x) {
         return status(c.DeactivateProfile(x, id, profiles::DeactivateProfileOptions{}));
       },
       "POST", p + "/down"},
      {"DeactivateProfile PreserveResumeCandidate",
       [&](Client& c, auto& x) {
         return status(c.DeactivateProfile(x, id, profiles::DeactivateProfileOptions{true}));
       },
       "POST", p + "/down"},
      {"GetProfileNodes",
       [&](Client& c, auto& x) { return status(c.GetProfileNodes(x, id, "", true, 5, 10)); }, "GET",
       p + "/nodes?q=&favorites=true&offset=5&limit=10"},
      {"GetProfileNode", [&](Client& c, auto& x) { return status(c.GetProfileNode(x, id, "s/1")); },
       "GET", p + "/nodes/s%2F1"},
      {"GetProfileThisNode",
       [&](Client& c, auto& x) { return status(c.GetProfileThisNode(x, id)); }, "GET",
       p + "/nodes/self"},
      {"UpdateProfileNodeFavoriteStatus",
       [&](Client& c, auto& x) {
         return status(c.UpdateProfileNodeFavoriteStatus(x, id, "s1", false));
       },
       "PATCH",
       p + "/nodes/s1",
       {{"isFavorite", false}}},
      {"ReplaceProfileNodeConnectivityTargets",
       [&](Client& c, auto& x) {
         return status(c.ReplaceProfileNodeConnectivityTargets(
             x, id, "s1", runshared::NodeConnectivityTargetUpdate{{"t1", "t2"}}));
       },
       "PUT",
       p + "/nodes/s1/connectivity-targets",
       {{"selectedTargetIds", {"t1", "t2"}}}},
      {"GetProfileConnectivityTargets",
       [&](Client& c, auto& x) { return status(c.GetProfileConnectivityTargets(x, id)); }, "GET",
       p + "/connectivity-targets"},
      {"SetProfileConnectivityTargets",
       [&](Client& c, auto& x) { return status(c.SetProfileConnectivityTargets(x, id, targets)); },
       "POST",
       p + "/connectivity-targets",
       {{"selection", {{"selectedTargetIds", {"t1"}}}}}},
      {"ListProfileLocalNetworkInventoryDevices",
       [&](Client& c, auto& x) {
         return status(c.ListProfileLocalNetworkInventoryDevices(x, id, 0, 25));
       },
       "GET", p + "/network-inventory/devices?offset=0&limit=25"},
      {"AttachProfileNetwork",
       [&](Client& c, auto& x) {
         return c.AttachProfileNetwork(x, id, "eth1", "lan", "Home", "user");
       },
       "POST",
       p + "/networks",
       {{"ifName", "eth1"}, {"type", "lan"}, {"name", "Home"}}},
      {"DetachProfileNetwork",
       [&](Client& c, auto& x) { return c.DetachProfileNetwork(x, id, "n 1"); }, "DELETE",
       p + "/networks/n%201"},
      {"GetProfileDiscoveredNetworks",
       [&](Client& c, auto& x) { return status(c.GetProfileDiscoveredNetworks(x, id)); }, "GET",
       p + "/networks/discovered"},
      {"GetProfileAttachedNetworks",
       [&](Client& c, auto& x) { return status(c.GetProfileAttachedNetworks(x, id)); }, "GET",
       p + "/networks/attached"},
      {"GetProfileSecurityPolicies",
       [&](Client& c, auto& x) { return status(c.GetProfileSecurityPolicies(x, id)); }, "GET",
       p + "/security/policies"},
      {"GetProfileSecurityRoutes",
       [&](Client& c, auto& x) { return status(c.GetProfileSecurityRoutes(x, id)); }, "GET",
       p + "/security/routes"},
      {"GetProfileConntrackFlows",
       [&](Client& c, auto& x) { return status(c.GetProfileConntrackFlows(x, id)); }, "GET",
       p + "/conntrack/flows"},
      {"GetProfileFirewallRules",
       [&](Client& c, auto& x) { return status(c.GetProfileFirewallRules(x, id)); }, "GET",
       p + "/firewall/rules"},
      {"GetProfileNATRules",
       [&](Client& c, auto& x) { return status(c.GetProfileNATRules(x, id)); }, "GET",
       p + "/nat/rules"},
      {"GetProfileRoutes", [&](Client& c, auto& x) { return status(c.GetProfileRoutes(x, id)); },
       "GET", p + "/routes"},
      {"GetProfileMasquerading",
       [&](Client& c, auto& x) { return status(c.GetProfileMasquerading(x, id)); }, "GET",
       p + "/masquerading"},
      {"GetProfileDns", [&](Client& c, auto& x) { return status(c.GetProfileDNS(x, id)); }, "GET",
       p + "/dns"},
      {"GetProfileDnsResolver",
       [&](Client& c, auto& x) { return status(c.GetProfileDNSResolver(x, id, "net:a/b")); }, "GET",
       p + "/dns/resolvers/net%3Aa%2Fb"},
      {"TraceProfileDns",
       [&](Client& c, auto& x) { return status(c.TraceProfileDNS(x, id, trace)); },
       "POST",
       p + "/dns/trace",
       {{"name", "example.com"}}},
      {"ClearProfileDnsCache",
       [&](Client& c, auto& x) { return status(c.ClearProfileDNSCache(x, id, "", "")); },
       "POST",
       p + "/dns/cache/clear",
       {{"selector", ""}, {"type", ""}}},
  };
  base::Json list = CannedServer::Success(base::Json::array());
  server_->SetRules({{"*", CannedServer::Success(base::Json::object())},
                     {"/profiles", list},
                     {p + "/networks/attached", list},
                     {p + "/nodes", CannedServer::Success(base::Json::array(), {{"limit", 10}})},
                     {"/reset", {{"status", 204}}},
                     {"/diagnostics/support",
                      CannedServer::Success({{"id", "s1"}, {"sentAt", "2026-01-02T03:04:05Z"}})}});
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRecord();
    base::Error err = c.run(*client, base::Background());
    EXPECT_FALSE(err) << err.Message();
    std::vector<base::Json> record = server_->Record();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0]["method"], c.method);
    EXPECT_EQ(record[0]["target"], c.target);
    if (c.body.is_null()) {
      EXPECT_TRUE(record[0]["body"].is_null()) << record[0]["body"];
    } else {
      EXPECT_EQ(base::Json::parse(record[0]["body"].get<std::string>()), c.body);
      EXPECT_EQ(record[0]["headers"]["content-type"], "application/json; charset=utf-8");
    }
    EXPECT_TRUE(record[0]["headers"]["user-agent"].get<std::string>().starts_with("corva/"));
    EXPECT_EQ(record[0]["headers"]["accept"], "application/json");
    EXPECT_FALSE(record[0]["headers"].contains("origin"));
    EXPECT_FALSE(record[0]["headers"].contains("x-cva-token"));
  }
}

// Activation may take the agent 30 s: the lifecycle calls outlast the 5 s of the others.
TEST_F(RouteMethodsTest, LifecycleCallsOutlastTheDefaultLimit) {
  base::Json slow = CannedServer::Success({{"id", "p1"}});
  slow["stall"] = 6;
  server_->SetRules({{"/profiles/p1/up", slow}});
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  base::Result<profshared::Profile> got = client->ActivateProfile(base::Background(), "p1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->id, "p1");
}

// Only a listed profile of that very name is read: an agent that answers a whole list, or
// another profile, names none.
TEST_F(RouteMethodsTest, GetProfileByNameReadsTheListedProfileOfThatName) {
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  server_->SetRules({{"/profiles?name=work%20vpn", CannedServer::Success(base::Json::array())}});
  server_->ClearRecord();
  base::Result<profshared::Profile> none = client->GetProfileByName(base::Background(), "work vpn");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error() == api::ErrProfileNotFound);
  EXPECT_EQ(server_->Record().size(), 1u);

  server_->SetRules(
      {{"/profiles?name=work%20vpn", CannedServer::Success(base::Json::array(
                                         {{{"id", "p2"}, {"name", "work vpn"}}, {{"id", "p3"}}}))},
       {"/profiles/p2", CannedServer::Success({{"id", "p2"}, {"name", "work vpn"}})}});
  base::Result<profshared::Profile> found =
      client->GetProfileByName(base::Background(), "work vpn");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->id, "p2");
  EXPECT_EQ(found->name, "work vpn");

  server_->SetRules({{"/profiles?name=work%20vpn", CannedServer::Success(base::Json::array(
                                                       {{{"id", "p1"}, {"name", "work"}},
                                                        {{"id", "p3"}, {"name", "Work VPN"}}}))},
                     {"/profiles/p1", CannedServer::Success({{"id", "p1"}, {"name", "work"}})}});
  server_->ClearRecord();
  base::Result<profshared::Profile> other =
      client->GetProfileByName(base::Background(), "work vpn");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error() == api::ErrProfileNotFound) << other.error().Message();
  EXPECT_EQ(server_->Record().size(), 1u);

  server_->SetRules(
      {{"/profiles?name=work%20vpn",
        CannedServer::Success(base::Json::array(
            {{{"id", "p1"}, {"name", "work"}}, {{"id", "p4"}, {"name", "work vpn"}}}))},
       {"/profiles/p4", CannedServer::Success({{"id", "p4"}, {"name", "work vpn"}})}});
  base::Result<profshared::Profile> second =
      client->GetProfileByName(base::Background(), "work vpn");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->id, "p4");
}

}  // namespace
}  // namespace cv::apiclient
