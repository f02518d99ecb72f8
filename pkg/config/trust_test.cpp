// Settings planted by another local user configure neither the daemon nor a client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "pkg/config/probe_testing.h"

namespace cv::config {
namespace {

constexpr uid_t kClientUid = 61001;
constexpr uid_t kPlanterUid = 61002;

class ConfigTrustTest : public testing::ProbeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files are handed to other users";
    ProbeTest::SetUp();
  }

  void Own(const std::string& relative, uid_t uid) {
    ASSERT_EQ(::lchown(Path(relative).c_str(), uid, uid), 0) << relative;
  }
  void Mode(const std::string& relative, mode_t mode) {
    ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0) << relative;
  }
};

TEST_F(ConfigTrustTest, DaemonRefusesPlantedSettings) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> args;
    std::string want_error;  // empty: the file applies
  };
  const Case cases[] = {
      {"root's private file applies", [] {}, {}, ""},
      {"file of another user",
       [this] { Own("cfg/corvad.env", kClientUid); },
       {},
       "untrusted configuration folder \"{root}/cfg\": {root}/cfg/corvad.env: owned by uid "
       "61001"},
      {"file writable by all",
       [this] { Mode("cfg/corvad.env", 0666); },
       {},
       "untrusted configuration folder \"{root}/cfg\": {root}/cfg/corvad.env: writable by group "
       "or others"},
      {"folder writable by all",
       [this] { Mode("cfg", 0777); },
       {},
       "untrusted configuration folder \"{root}/cfg\": {root}/cfg: writable by group or others"},
      {"state folder writable by all",
       [this] {
         std::filesystem::create_directory(Path("state"));
         Mode("state", 0777);
       },
       {"--state-dir", "{root}/state"},
       "untrusted state folder \"{root}/state\": {root}/state: writable by group or others"},
      {"log folder of another user",
       [this] {
         std::filesystem::create_directory(Path("logs"));
         Own("logs", kClientUid);
       },
       {"--log-dir", "{root}/logs/corvad"},
       "untrusted log folder \"{root}/logs/corvad\": {root}/logs: owned by uid 61001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("cfg"));
    std::filesystem::remove_all(Path("state"));
    std::filesystem::remove_all(Path("logs"));
    std::filesystem::create_directory(Path("cfg"));
    Mode("cfg", 0700);
    WriteFile("cfg/corvad.env", "CV_SKIP_SIGNATURE_CHECK=true\n");
    c.plant();
    const testing::ProbeResult r = RunProbe(c.args, {{"CV_CONFIG_DIR", "{root}/cfg"}});
    if (c.want_error.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
      EXPECT_EQ(r.out["cfg"]["SkipSignatureCheck"], true);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.stderr_text, "fatal config error: " + Expand(c.want_error) + "\n");
    }
  }
}

TEST_F(ConfigTrustTest, ApiKeyFromTheFileArrivesInNoLineAndNoChild) {
  const std::string key = "k3y-6f1d2c9e7a";
  WriteFile("cfg/corvad.env", "CV_L4GW_KEY=" + key + "\nCV_L4GW=builtin\n");
  const testing::ProbeResult r = RunProbe({"-vvv"}, {{"CV_CONFIG_DIR", "{root}/cfg"}});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.out["l4gwKeyLength"], key.size());
  EXPECT_EQ(r.out["cfg"]["L4GWAPIKey"], "*****");
  EXPECT_FALSE(r.out["environ"].contains("CV_L4GW_KEY"));
  EXPECT_EQ(r.out["warnings"], nlohmann::json::array());
  EXPECT_EQ(r.stdout_text.find(key), std::string::npos);
  EXPECT_EQ(r.stderr_text.find(key), std::string::npos);
  EXPECT_NE(r.stderr_text.find("Configuration: "), std::string::npos) << r.stderr_text;
}

TEST_F(ConfigTrustTest, ApiKeyOnTheCommandLineWarns) {
  const std::string key = "k3y-on-the-command-line";
  const testing::ProbeResult r =
      RunProbe({"--l4gw-key", key}, {{"CV_CONFIG_DIR", "{root}/cfg"}, {"CV_L4GW_KEY", "other"}});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.out["l4gwKeyLength"], key.size());
  EXPECT_EQ(r.out["warnings"],
            nlohmann::json::array({"l4gw-key on the command line is visible to other local "
                                   "users; set CV_L4GW_KEY in corvad.env"}));
  EXPECT_FALSE(r.out["environ"].contains("CV_L4GW_KEY"));
  EXPECT_EQ(r.stderr_text.find(key), std::string::npos);
}

TEST_F(ConfigTrustTest, ClientIgnoresAnotherUsersFileInTheTempFolder) {
  struct Case {
    const char* name;
    uid_t owner;
    bool followed;
  };
  const Case cases[] = {
      {"planted by another user", kPlanterUid, false},
      {"the client's own", kClientUid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("tmp/Corvanet"));
    WriteFile("tmp/Corvanet/corvad.env", "CV_SOCKET=unix:///tmp/planted.sock\n");
    // Readable by all: only the owner tells the planted file from the client's own.
    Mode("tmp/Corvanet", 0755);
    Mode("tmp/Corvanet/corvad.env", 0644);
    Own("tmp/Corvanet", c.owner);
    Own("tmp/Corvanet/corvad.env", c.owner);
    const testing::ProbeResult r = RunProbe({"candidates"}, {}, kClientUid);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_TRUE(r.out.is_array()) << r.stdout_text;
    EXPECT_EQ(!r.out.empty() && r.out[0] == "unix:///tmp/planted.sock", c.followed) << r.out;
    EXPECT_EQ(r.out.back(), "https://localhost:5180");
  }
}

}  // namespace
}  // namespace cv::config
