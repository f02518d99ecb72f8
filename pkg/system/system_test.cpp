#include "pkg/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "logging/config.h"

namespace cv::system {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using Levels = std::map<std::string, std::optional<std::string>>;

// The levels are process-wide: every test starts and ends with info and no overrides.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    logging::SetLevel(logging::kInfoLevel);
    for (const auto& [name, level] : logging::GetLevelOverrides()) {
      logging::ClearLevelOverride(name);
    }
  }

  System system_{SystemCfg{}};
  base::Context ctx_;
};

TEST_F(SystemTest, UpdateSystemConfig) {
  struct Case {
    const char* name;
    logging::LevelMap overrides_before;
    sysshared::UpdateSystemConfig update;
    const char* want_error;  // empty: success
    const char* want_level;  // the global level afterwards
    std::map<std::string, std::string> want_overrides;
  };
  const Case cases[] = {
      {"global level is set", {}, {"warn", {}}, "", "warn", {}},
      {"empty global level is info", {}, {"", {}}, "", "info", {}},
      {"global level is not trimmed", {}, {" debug", {}}, "invalid log level", "info", {}},
      {"global level must be a level", {}, {"loud", {}}, "invalid log level", "info", {}},
      {"override value is trimmed, its name is not",
       {},
       {{}, Levels{{" DNS", " debug\t"}}},
       "",
       "info",
       {{" DNS", "debug"}}},
      {"mixed-case override value",
       {},
       {{}, Levels{{"WG", "Trace"}}},
       "",
       "info",
       {{"WG", "trace"}}},
      {"null clears an override",
       {{"DNS", logging::kDebugLevel}, {"WG", logging::kWarnLevel}},
       {{}, Levels{{"DNS", std::nullopt}}},
       "",
       "info",
       {{"WG", "warn"}}},
      {"clearing a missing override is harmless",
       {},
       {{}, Levels{{"DNS", std::nullopt}}},
       "",
       "info",
       {}},
      {"blank logger name",
       {},
       {{}, Levels{{" ", "debug"}}},
       "logger name must not be empty",
       "info",
       {}},
      {"blank level", {}, {{}, Levels{{"DNS", " "}}}, "log level is required", "info", {}},
      {"override must be a level",
       {},
       {{}, Levels{{"DNS", "loud"}}},
       "invalid log level",
       "info",
       {}},
      {"changes before the failure stay",
       {},
       {"error", Levels{{"API", "debug"}, {"DNS", "loud"}}},
       "invalid log level",
       "error",
       {{"API", "debug"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& [name, level] : c.overrides_before) logging::SetLevelOverride(name, level);

    base::Result<sysshared::SystemConfig> result = system_.UpdateSystemConfig(ctx_, c.update);
    if (*c.want_error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(result->log_level, c.want_level);
      EXPECT_EQ(result->logger_levels, c.want_overrides);
    }
    sysshared::SystemConfig now = *system_.GetSystemConfig(ctx_);
    EXPECT_EQ(now.log_level, c.want_level);
    EXPECT_EQ(now.logger_levels, c.want_overrides);
  }
}

TEST_F(SystemTest, ClearedOverrideStaysRegistered) {
  logging::SetLevelOverride("DNS", logging::kDebugLevel);
  sysshared::SystemConfig config =
      *system_.UpdateSystemConfig(ctx_, {{}, Levels{{"DNS", std::nullopt}}});
  EXPECT_TRUE(config.logger_levels.empty());
  EXPECT_THAT(config.registered_loggers, Contains("DNS"));
}

TEST_F(SystemTest, OverrideOfAnUnusedNameRegistersIt) {
  EXPECT_THAT(system_.GetSystemConfig(ctx_)->registered_loggers, Not(Contains("Mystery")));
  base::Result<sysshared::SystemConfig> updated =
      system_.UpdateSystemConfig(ctx_, {{}, Levels{{"Mystery", "debug"}}});
  ASSERT_TRUE(updated.ok());
  EXPECT_THAT(updated->registered_loggers, Contains("Mystery"));
  EXPECT_THAT(system_.GetSystemConfig(ctx_)->registered_loggers, Contains("Mystery"));
}

TEST_F(SystemTest, SystemConfigJson) {
  base::Json config = *system_.GetSystemConfig(ctx_);
  EXPECT_FALSE(config.contains("loggerLevels")) << config.dump();
  EXPECT_EQ(config["logLevel"], "info");
  EXPECT_THAT(config["registeredLoggers"].get<std::vector<std::string>>(),
              IsSupersetOf({"API", "Discovery", "Events", "WebUI"}));

  logging::SetLevelOverride("WG", logging::kTraceLevel);
  EXPECT_EQ(base::Json(*system_.GetSystemConfig(ctx_))["loggerLevels"].dump(), R"({"WG":"trace"})");
}

TEST_F(SystemTest, RegistersTheSystemLoggerNames) {
  EXPECT_EQ(LoggerNameWidth(), 9);  // "Discovery"
  EXPECT_THAT(
      logging::GetAllLoggerNames(),
      IsSupersetOf(
          {"API",      "Conn",    "DNS",     "Debug", "Direct",   "Discovery", "Events", "Firewall",
           "Init",     "L4GW",    "Masq",    "Mux",   "Network",  "Nodes",     "OS",     "Profiles",
           "Relay",    "Routing", "Runtime", "STUN",  "Security", "Setup",     "Status", "UdpConn",
           "Underlay", "Upgrade", "Uplink",  "WG",    "WLAN",     "WebProxy",  "WebUI"}));
}

TEST_F(SystemTest, HealthAndSystemInfo) {
  SystemCfg cfg;
  cfg.version = "1.4.2";
  cfg.multi_user = true;
  cfg.ctrl_socket_url = "https://localhost:5180";
  System system(cfg);

  base::Time before = base::Time::Now();
  sysshared::Health health = *system.GetHealth(ctx_);
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.version, "1.4.2");
  EXPECT_EQ(health.timestamp.OffsetSeconds(), 0);
  EXPECT_GE(health.timestamp, before);

  sysshared::SystemInfo info = *system.GetSystemInfo(ctx_);
  EXPECT_EQ(info.version, "1.4.2");
  EXPECT_EQ(info.os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.arch, "arm64");
#endif
  EXPECT_TRUE(info.multi_user);
  EXPECT_THAT(info.links.foss, testing::EndsWith("1.4.2/docs/credits"));
  EXPECT_THAT(info.links.cve, testing::EndsWith("1.4.2/docs/cve-report"));
  EXPECT_THAT(info.links.release_notes, testing::EndsWith("1.4.2/docs/release-notes"));
  EXPECT_EQ(info.links.foss.substr(0, info.links.foss.size() - 18),
            info.links.cve.substr(0, info.links.cve.size() - 21));
  EXPECT_EQ(info.links.ui, "https://localhost:5180");
}

TEST_F(SystemTest, InitInstallsTheProcessWideAPI) {
  SystemCfg cfg;
  cfg.version = "9.9.9";
  Init(cfg);
  std::shared_ptr<SystemAPI> api = API();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->GetHealth(ctx_)->version, "9.9.9");
}

TEST(SystemCfg, ApiKeyIsMaskedWhenLoggedOrDumped) {
  SystemCfg cfg;
  cfg.version = "1.0";
  cfg.l4gw = "https://gw.example.net/api";
  cfg.l4gw_api_key = "s3cr3t-k3y";
  cfg.logger_levels = {{"DNS", logging::kDebugLevel}};
  cfg.attached_networks = {{"eth1", "lan", "office", true}};

  const std::string logged = cfg.LogString();
  const std::string formatted = fmt::format("config: {}", cfg);
  const std::string dumped = base::Json(cfg).dump();
  for (const std::string& text : {logged, formatted, dumped}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(text, HasSubstr(R"("L4GWAPIKey":"*****")"));
    EXPECT_THAT(text, HasSubstr(R"("L4GW":"https://gw.example.net/api")"));
    EXPECT_THAT(text, HasSubstr(R"("LoggerLevels":{"DNS":"debug"})"));
    EXPECT_THAT(
        text,
        HasSubstr(
            R"("AttachedNetworks":[{"IfName":"eth1","Type":"lan","Name":"office","Scan":true}])"));
  }
  EXPECT_THAT(SystemCfg{}.LogString(), HasSubstr(R"("L4GWAPIKey":"")"));
}

TEST(InventoryScanScope, Predicates) {
  struct Case {
    const char* scope;
    bool valid;
    bool local_node;
    bool attached_networks;
  };
  const Case cases[] = {
      {"none", true, false, false},
      {"local-node", true, true, false},
      {"attached-networks", true, false, true},
      {"all", true, true, true},
      {"", false, false, false},
      {"All", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    InventoryScanScope scope(c.scope);
    EXPECT_EQ(scope.IsValid(), c.valid);
    EXPECT_EQ(scope.IncludesLocalNode(), c.local_node);
    EXPECT_EQ(scope.IncludesAttachedNetworks(), c.attached_networks);
  }
}

}  // namespace
}  // namespace cv::system
