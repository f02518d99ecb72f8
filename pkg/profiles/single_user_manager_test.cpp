#include "pkg/profiles/single_user_manager.h"
#include "pkg/profiles/multi_user_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/filestore/files.h"
#include "pkg/networkinventory/error.h"
#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/profiles_manager.h"
#include "pkg/profiles/profiles_testing.h"
#include "pkg/profiles/profshared/errors.h"

namespace cv::profiles {
namespace {

using profshared::ErrProfileNotFound;
using profshared::ErrProfileNotUp;
using testing::SingleUserFixture;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the exact id reaches the runtime.
TEST(SingleUserQueriesTest, LookupTakesOnlyTheExactSystemId) {
  struct Case {
    const char* id;
    bool found;
  };
  for (const Case& c :
       {Case{"system", true}, Case{"System", false}, Case{"system ", false}, Case{"", false}}) {
    SCOPED_TRACE(c.id);
    SingleUserFixture f;
    base::Result<runtime::NodesPage> page =
        f.Manager().GetProfileNodes(base::Background(), c.id, "web", false, 10, 20);
    if (!c.found) {
      EXPECT_TRUE(base::Is(page.error(), ErrProfileNotFound)) << page.error().Message();
      EXPECT_TRUE(f.runtime->Calls().empty());
      continue;
    }
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_EQ(page->etag, "etag-1");
    EXPECT_EQ(page->page.offset, 10);
    EXPECT_EQ(page->page.limit, 20);
    EXPECT_EQ(f.runtime->Calls(), std::vector<std::string>{"GetNodes web"});
  }
}

// Which steps each kind of query takes, on a profile that is down and on one that is up.
TEST(SingleUserQueriesTest, GateFaceAndMapping) {
  using Run = std::function<base::Error(ProfilesManagerSingleUser&)>;
  const base::Context ctx = base::Background();
  struct Case {
    const char* name;
    const char* connection;
    Run run;
    base::Error want;                  // empty: success
    std::vector<std::string> reached;  // the runtime calls
  };
  auto err_of = [](const auto& result) { return result.ok() ? base::Error() : result.error(); };
  const std::vector<Case> cases = {
      {"dns while down is not up",
       "Down",
       [&](auto& m) { return err_of(m.GetProfileDNS(ctx, "system")); },
       ErrProfileNotUp,
       {"GetDns"}},
      {"routes while down is not up",
       "Down",
       [&](auto& m) { return err_of(m.GetProfileRoutes(ctx, "system")); },
       ErrProfileNotUp,
       {"GetRoutes"}},
      {"cache clearing hands the runtime's answer through",
       "Down",
       [&](auto& m) { return err_of(m.ClearProfileDNSCache(ctx, "system", "all", "cache")); },
       runshared::ErrDiagnosticsUnavailable,
       {"ClearDns"}},
      {"node command while down never reaches the runtime",
       "Down",
       [&](auto& m) {
         return err_of(m.ReplaceProfileNodeConnectivityTargets(ctx, "system", "N1", {{"t1"}}));
       },
       ErrProfileNotUp,
       {}},
      {"node command while failed never reaches the runtime",
       "Failed",
       [&](auto& m) {
         return err_of(m.ReplaceProfileNodeConnectivityTargets(ctx, "system", "N1", {{"t1"}}));
       },
       ErrProfileNotUp,
       {}},
      {"node command while up with an empty selection",
       "Up",
       [&](auto& m) {
         return err_of(m.ReplaceProfileNodeConnectivityTargets(ctx, "system", "N1", {}));
       },
       {},
       {"ReplaceNodeConnectivityTargets N1"}},
      {"node command while up keeps the order",
       "Up",
       [&](auto& m) {
         return err_of(
             m.ReplaceProfileNodeConnectivityTargets(ctx, "system", "N1", {{"t2", "t1"}}));
       },
       {},
       {"ReplaceNodeConnectivityTargets N1 t2 t1"}},
      {"connectivity targets need no connection",
       "Down",
       [&](auto& m) { return err_of(m.GetProfileConnectivityTargets(ctx, "system")); },
       {},
       {"GetConnectivityTargets"}},
      {"inventory while down is not up",
       "Down",
       [&](auto& m) {
         return err_of(m.ListProfileLocalNetworkInventoryDevices(ctx, "system", 0, 10));
       },
       ErrProfileNotUp,
       {}},
      {"discovered networks never fail",
       "Down",
       [&](auto& m) { return err_of(m.GetProfileDiscoveredNetworks(ctx, "system")); },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingleUserFixture f;
    f.runtime->connection.state = c.connection;
    base::Error err = c.run(f.Manager());
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(f.runtime->Calls(), c.reached);
  }
}

TEST(SingleUserQueriesTest, InventoryWithoutServiceIsRetryableInternal) {
  SingleUserFixture f;
  f.runtime->connection.state = "Up";
  base::Result<networkinventory::LocalPage> page =
      f.Manager().ListProfileLocalNetworkInventoryDevices(base::Background(), "system", 0, 10);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().Message(), "network inventory service is unavailable");
  const auto* typed = page.error().As<networkinventory::Error>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->code(), "internal");
  EXPECT_TRUE(typed->retryable());
}

// The display name follows the organisation, a rename wins over it, an unregistration drops it.
TEST(SingleUserManagerTest, NameFollowsRegistrationUntilRenamed) {
  SingleUserFixture f;
  auto& m = f.Manager();
  const base::Context ctx = base::Background();
  ASSERT_EQ(m.GetProfile(ctx, "system")->name, "System");
  EXPECT_FALSE(filestore::FileExists(f.NameFile()));

  f.runtime->registration.is_registered = true;
  f.runtime->registration.organization_name = " Blue Org ";
  EXPECT_EQ(m.GetProfile(ctx, "system")->name, "Blue Org");
  EXPECT_EQ(ReadText(f.NameFile()), "{\n  \"name\": \"Blue Org\"\n}");

  ASSERT_TRUE(m.UpdateProfile(ctx, "system", {" Lab "}).ok());
  f.runtime->registration.organization_name = "Red Org";  // a re-registration
  EXPECT_EQ(m.GetProfile(ctx, "system")->name, "Lab");
  EXPECT_TRUE(base::Is(m.GetProfileByName(ctx, "lab").error(), ErrProfileNotFound));
  EXPECT_TRUE(m.GetProfileByName(ctx, "Lab").ok());

  base::Result<profshared::Profile> spaces = m.UpdateProfile(ctx, "system", {"   "});
  EXPECT_EQ(spaces.error().Message(), "profile name must not be empty");

  ASSERT_FALSE(m.Reset(ctx));
  EXPECT_FALSE(filestore::FileExists(f.NameFile()));
  EXPECT_EQ(m.GetProfile(ctx, "system")->name, "System");
  // One event per change: the rename only (reads and the reset publish nothing themselves).
  EXPECT_EQ(f.ProfileUpdates(), std::vector<std::string>{"Lab"});
}

// Unregistration on a full-mode connection goes back to a registration check first.
TEST(SingleUserManagerTest, ResetUnregistersOverARegistrationCheckConnection) {
  struct Case {
    const char* name;
    const char* uplink;
    base::Error deactivate_error, unregister_error;
    bool cancelled;  // the caller's context has ended while the uplink stays "Up"
    std::vector<std::string> calls;
    const char* want;  // empty: success
  };
  const base::Error refused = base::Error::New("controller refused");
  const std::vector<Case> cases = {
      {"registration check", "Registered", {}, {}, false, {"Unregister"}, ""},
      {"full mode", "Up", {}, {}, false, {"Deactivate", "Unregister"}, ""},
      // Activated, the full-mode connection still opening.
      {"full mode opening", "Connected", {}, {}, false, {"Deactivate", "Unregister"}, ""},
      {"refused",
       "Registered",
       {},
       refused,
       false,
       {"Unregister"},
       "reset failed: unregistering system profile: controller refused"},
      {"deactivation fails",
       "Up",
       refused,
       {},
       false,
       {"Deactivate"},
       "reset failed: unregistering system profile: controller refused"},
      // A failure after the switch brings the connection back up.
      {"refused after the switch",
       "Up",
       {},
       refused,
       false,
       {"Deactivate", "Unregister", "Activate"},
       "reset failed: unregistering system profile: controller refused"},
      {"uplink never switches",
       "Up",
       {},
       {},
       true,
       {"Deactivate", "Activate"},
       "reset failed: unregistering system profile: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingleUserFixture f;
    auto& m = f.Manager();
    f.runtime->uplink.state = c.uplink;
    // Activated unless the uplink is on a registration check.
    f.runtime->connection.is_up = std::string(c.uplink) != "Registered";
    f.runtime->registration.is_registered = true;
    f.runtime->registration.organization_name = "Blue Org";
    f.runtime->deactivate_error = c.deactivate_error;
    f.runtime->unregister_error = c.unregister_error;
    if (c.cancelled) f.runtime->uplink_after_deactivate = "Up";
    ASSERT_TRUE(m.ActivateProfile(base::Background(), "system").ok());
    ASSERT_TRUE(filestore::FileExists(f.NameFile()));

    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.cancelled) cancel();
    base::Error err = m.Reset(ctx);
    cancel();
    std::vector<std::string> calls = f.runtime->Calls();
    calls.erase(calls.begin());  // the activation
    EXPECT_EQ(calls, c.calls);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(filestore::FileExists(f.NameFile()));
      EXPECT_TRUE(
          base::Is(m.GetActiveProfile(base::Background()).error(), profshared::ErrNoActiveProfile));
      continue;
    }
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, profshared::ErrResetFailed));
    // Nothing changed locally.
    EXPECT_TRUE(filestore::FileExists(f.NameFile()));
    EXPECT_TRUE(m.GetActiveProfile(base::Background()).ok());
  }
}

TEST(SingleUserManagerTest, ForceLocalForgetsWithoutTheController) {
  SingleUserFixture f;
  auto& m = f.Manager();
  f.runtime->uplink.state = "Up";
  f.runtime->registration.is_registered = true;
  ASSERT_FALSE(m.DeleteProfile(base::Background(), "system", {.force_local = true}));
  EXPECT_EQ(f.runtime->Calls(), std::vector<std::string>{"ForgetRegistration"});
  EXPECT_TRUE(m.GetProfile(base::Background(), "system").ok());
  EXPECT_TRUE(base::Is(m.DeleteProfile(base::Background(), "other", {}), ErrProfileNotFound));
}

// A join asks for the standby profile: an unregistered node takes up a forgotten registration
// again, a registered one is left alone.
TEST(SingleUserManagerTest, AJoinResumesAForgottenRegistration) {
  SingleUserFixture f;
  auto& m = f.Manager();
  f.runtime->registration.is_registered = false;
  ASSERT_TRUE(m.GetStandbyProfile(base::Background(), "").ok());
  EXPECT_EQ(f.runtime->Calls(), std::vector<std::string>{"ResumeRegistration"});
  f.runtime->registration.is_registered = true;
  EXPECT_TRUE(base::Is(m.GetStandbyProfile(base::Background(), "").error(), ErrProfileNotFound));
  EXPECT_EQ(f.runtime->Calls(), std::vector<std::string>{"ResumeRegistration"});
}

TEST(SingleUserManagerTest, FailedActivationRestoresTheFlag) {
  SingleUserFixture f;
  auto& m = f.Manager();
  f.runtime->activate_error = base::Error::New("no route");
  base::Result<profshared::Profile> failed = m.ActivateProfile(base::Background(), "system");
  EXPECT_EQ(failed.error().Message(), "bringing up connection: no route");
  EXPECT_TRUE(
      base::Is(m.GetActiveProfile(base::Background()).error(), profshared::ErrNoActiveProfile));
  EXPECT_TRUE(f.ProfileUpdates().empty());
}

TEST(ProfilesManagerChoiceTest, StoreRequiredAndTheModeChoosesTheManager) {
  system::SystemCfg cfg;
  base::Result<ProfilesManager> without = NewProfilesManager(nullptr, cfg);
  EXPECT_EQ(without.error().Message(), "user settings store is required");

  cfg.multi_user = true;
  auto store = std::make_shared<usersettings::Store>(cfg, nullptr, nullptr);
  base::Result<ProfilesManager> multi = NewProfilesManager(store, cfg);
  ASSERT_TRUE(multi.ok()) << multi.error().Message();
  auto* made = dynamic_cast<ProfilesManagerMultiUser*>(multi->profiles.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(dynamic_cast<ProfilesManagerMultiUser*>(multi->launch.get()), made);
}

}  // namespace
}  // namespace cv::profiles
