#include "pkg/profiles/profshared/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/profiles/profshared/profshared_testing.h"

namespace cv::profshared {
namespace {

namespace fs = std::filesystem;

const base::Time kConnectedAt = base::Time::FromUnix(1714557600, 250000000);
const base::Time kRegisteredAt = base::Time::FromUnix(1714550000, 0);

// A runtime answering with every field set: registered, connected and up.
testing::InfoRuntime FullRuntime() {
  testing::InfoRuntime rt;
  rt.identity = {.serial = "SN-0042",
                 .vendor_id = "corvanet",
                 .product_id = "ob-windows-node",
                 .model = "x86-64"};
  rt.registration = {.is_registered = true,
                     .organization_name = "Blue Org",
                     .url = "https://corvanet.com/register/SN-0042",
                     .image_png = runshared::RegistrationImage{"image/png", 256, "iVBORw0KGgo="},
                     .image_text = runshared::RegistrationImage{"text/plain", 2, "##\n##\n"},
                     .updated_at = kRegisteredAt};
  rt.connection = {.is_up = true, .state = "Up", .updated_at = kConnectedAt};
  rt.uplink = {.is_up = true, .state = "Registered", .updated_at = kRegisteredAt};
  rt.info = {.status = "Degraded", .tunnel_state = "Up", .error = "peer unreachable"};
  return rt;
}

fs::path GoldenPath(const std::string& name) {
  return fs::path(__FILE__).parent_path() / "testdata" / (name + ".json");
}

// Compares the record's JSON with testdata/<name>.json; CV_WRITE_GOLDEN=1 writes the file.
template <class T>
void ExpectGolden(const std::string& name, const T& record) {
  SCOPED_TRACE(name);
  const std::string text = base::Json(record).dump(2) + "\n";
  if (std::getenv("CV_WRITE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(name)) << text;
    return;
  }
  std::ifstream file(GoldenPath(name));
  ASSERT_TRUE(file.good()) << GoldenPath(name);
  std::stringstream want;
  want << file.rdbuf();
  EXPECT_EQ(text, want.str());
}

TEST(ProfileJsonTest, Golden) {
  testing::InfoRuntime full = FullRuntime();
  auto profile =
      NewProfile(base::Background(), &full, "1000", "p-1", "Blue Org", "ctl.example", true, true);
  ASSERT_TRUE(profile.ok()) << profile.error().Message();
  ExpectGolden("profile_full", *profile);
  ExpectGolden("profile_brief_full", profile->Brief());

  // Empty answers: the nested records stay, with zero times; no controller, subject, isActive,
  // tunnelState or error key.
  testing::InfoRuntime empty;
  auto bare = NewProfile(base::Background(), &empty, "", "p-2", "New Corva", "", false, false);
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  ExpectGolden("profile_empty", *bare);
  ExpectGolden("profile_brief_empty", bare->Brief());

  ExpectGolden("profile_dbo_standby", ProfileDBO{.id = "q83vEjRWeJq83vEjRWeJqw",
                                                 .name = "New Corva",
                                                 .is_standby = true,
                                                 .controller = "ctl.example",
                                                 .created_at = kRegisteredAt,
                                                 .updated_at = kConnectedAt});
  ExpectGolden("profile_dbo_regular", ProfileDBO{.id = "q83vEjRWeJq83vEjRWeJqw",
                                                 .name = "Blue Org",
                                                 .created_at = kRegisteredAt,
                                                 .updated_at = kRegisteredAt});
}

TEST(ProfileJsonTest, StoredRecordReadsBack) {
  for (const char* name : {"profile_dbo_standby", "profile_dbo_regular"}) {
    SCOPED_TRACE(name);
    std::ifstream file(GoldenPath(name));
    std::stringstream text;
    text << file.rdbuf();
    auto dbo = base::Decode<ProfileDBO>(base::Json::parse(text.str()));
    ASSERT_TRUE(dbo.ok()) << dbo.error().Message();
    EXPECT_EQ(base::Json(*dbo).dump(2) + "\n", text.str());
  }
}

TEST(ProfileJsonTest, UpdateProfile) {
  EXPECT_EQ(base::Json(UpdateProfile{}).dump(), "{}");
  EXPECT_EQ(base::Json(UpdateProfile{.name = ""}).dump(), R"({"name":""})");
  auto update = base::Decode<UpdateProfile>(base::Json::parse(R"({"name":" Lab "})"));
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->name, " Lab ");
  auto absent = base::Decode<UpdateProfile>(base::Json::parse("{}"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->name, std::nullopt);
}

TEST(ProfileTest, ConnectedStatusWords) {
  const std::pair<const char*, bool> cases[] = {
      {"Up", true},          {"Broken", true},
      {"NoPeers", true},     {"Degraded", true},
      {"NoSelection", true}, {"Reactivating", true},
      {"Activating", false}, {"Deactivating", false},
      {"Down", false},       {"Error", false},
      {"Timeout", false},    {"Unregistered", false},
      {"Unknown", false},    {"", false},
      {"up", false},
  };
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    testing::InfoRuntime rt;
    rt.info.status = status;
    auto profile = NewProfile(base::Background(), &rt, "", "p", "n", "", false, false);
    auto brief = NewProfileBrief(base::Background(), &rt, "p", "n", false, false);
    ASSERT_TRUE(profile.ok() && brief.ok());
    EXPECT_EQ(profile->is_up, want);
    EXPECT_EQ(profile->IsConnected(), want);
    EXPECT_EQ(brief->is_up, want);
    EXPECT_EQ(brief->IsConnected(), want);
  }
}

TEST(ProfileTest, ActiveSinceOnlyForAnActiveConnectedProfile) {
  struct Case {
    const char* name;
    bool active;
    bool connection_up;
    base::Time connected_at;
    std::optional<base::Time> want;
  };
  const Case cases[] = {
      {"active and connected", true, true, kConnectedAt, kConnectedAt},
      {"inactive though connected", false, true, kConnectedAt, std::nullopt},
      {"active, connection down", true, false, kConnectedAt, std::nullopt},
      {"active, zero connection time", true, true, base::Time(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InfoRuntime rt = FullRuntime();
    rt.connection = {.is_up = c.connection_up, .state = "Up", .updated_at = c.connected_at};
    auto brief = NewProfileBrief(base::Background(), &rt, "p-1", "Blue Org", true, c.active);
    auto profile =
        NewProfile(base::Background(), &rt, "1000", "p-1", "Blue Org", "", true, c.active);
    ASSERT_TRUE(brief.ok() && profile.ok());
    EXPECT_EQ(brief->active_since, c.want);
    // Brief of the full view equals the brief the runtime gives directly.
    EXPECT_EQ(profile->Brief(), *brief);
  }
}

TEST(ProfileTest, FirstFailingQueryEndsTheAssembly) {
  const std::vector<std::string> order = {"identity", "registration", "connection", "uplink",
                                          "runtime"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    testing::InfoRuntime rt = FullRuntime();
    rt.failing_query = order[i];
    auto profile = NewProfile(base::Background(), &rt, "1000", "p", "n", "", true, true);
    ASSERT_FALSE(profile.ok());
    EXPECT_EQ(profile.error(), rt.failure);
    EXPECT_EQ(rt.asked, std::vector<std::string>(order.begin(), order.begin() + i + 1));

    rt.asked.clear();
    auto brief = NewProfileBrief(base::Background(), &rt, "p", "n", true, true);
    ASSERT_FALSE(brief.ok());
    EXPECT_EQ(brief.error(), rt.failure);
    EXPECT_EQ(rt.asked, std::vector<std::string>(order.begin(), order.begin() + i + 1));
  }
}

TEST(ProfileTest, NoRuntime) {
  EXPECT_EQ(
      NewProfile(base::Background(), nullptr, "", "p", "n", "", false, false).error().Message(),
      "no runtime API");
  EXPECT_EQ(NewProfileBrief(base::Background(), nullptr, "p", "n", false, false).error().Message(),
            "no runtime API");
}

TEST(ProfileTest, LogString) {
  testing::InfoRuntime full = FullRuntime();
  auto profile = NewProfile(base::Background(), &full, "", "p-1", "Blue Org", "", false, true);
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->LogString(),
            "id=p-1 name=Blue Org serial=SN-0042 status=Degraded active=true inUse=false");
  testing::InfoRuntime empty;
  auto bare = NewProfile(base::Background(), &empty, "", "p-2", "n", "", true, false);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->LogString(), "id=p-2 name=n serial= status= active=false inUse=true");
}

TEST(ProfileErrorsTest, TextsAndIdentityThroughWrapping) {
  const std::pair<const base::Error*, const char*> cases[] = {
      {&ErrProfileNotFound, "profile not found"},
      {&ErrProfileNameAlreadyExists, "profile name already exists"},
      {&ErrNoProfileInUse, "no profile in use"},
      {&ErrNoActiveProfile, "no active profile"},
      {&ErrNotApplicable, "not applicable"},
      {&ErrNotOnBehalfOfAnyUser, "not on behalf of any user"},
      {&ErrNotYetSupported, "not yet supported"},
      {&ErrProfileNotUp, "profile not up"},
      {&ErrResetFailed, "reset failed"},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(err->Message(), text);
    const base::Error wrapped = base::Wrap(*err, "deleting profile p-1");
    EXPECT_TRUE(base::Is(wrapped, *err));
    for (const auto& [other, other_text] : cases) {
      if (other != err) {
        EXPECT_FALSE(base::Is(wrapped, *other)) << other_text;
      }
    }
  }
}

}  // namespace
}  // namespace cv::profshared
