#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "logging/config.h"
#include "logging/stream.h"
#include "logging/test_capture.h"

namespace {

// Counts how often it is formatted, to prove that filtered calls format nothing.
struct Counted {
  static inline int formatted = 0;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const Counted&, Ctx& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace cv::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kWG = "WG . . .  |  . . . . . . . . . . . . . . . | ";
const std::string kDNS = "DNS  . .  |  . . . . . . . . . . . . . . . | ";

// Logs and exits: 0 when neither standard error nor a live stream got anything.
[[noreturn]] void LogWithoutInit() {
  const Logger wg = NewLogger("WG");
  auto [records, cancel] = SubscribeWithOptions(base::Context(), 4, kTraceLevel, {});
  wg.Error("nowhere");
  std::exit(records->Size() == 0 ? 0 : 2);
}

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetLevel(kInfoLevel);
    for (const auto& [name, level] : GetLevelOverrides()) ClearLevelOverride(name);
  }

  test::LogCapture capture_;
};

TEST_F(LoggerTest, MessagesOfTheVariants) {
  capture_.Init();
  const Logger wg = NewLogger("WG");
  const base::Error refused = base::Error::New("connection refused");
  struct Case {
    std::string name;
    std::function<void()> log;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain text unchanged",
       [&] { wg.Info("Opening bind"); },
       {"INFO  | " + kWG + "Opening bind"}},
      {"plain puts blanks only between non-texts",
       [&] { wg.Info("port", 1, 2, "x", 3); },
       {"INFO  | " + kWG + "port1 2x3"}},
      {"plain error values",
       [&] { wg.Warn(refused, refused); },
       {"WARN  | " + kWG + "connection refused connection refused"}},
      {"line joins with blanks",
       [&] { wg.Infoln("port", 1, true); },
       {"INFO  | " + kWG + "port 1 true"}},
      {"formatted",
       [&] { wg.Infof("Opening WireGuard bind on port {}", 51820); },
       {"INFO  | " + kWG + "Opening WireGuard bind on port 51820"}},
      {"formatted error",
       [&] { wg.Errorf("dial: {}", refused); },
       {"ERROR | " + kWG + "dial: connection refused"}},
      {"level as argument", [&] { wg.Logf(kWarnLevel, "{}%", 5); }, {"WARN  | " + kWG + "5%"}},
      {"key/value fields",
       [&] {
         wg.Infow("Connected", "peer", "alpha", "rtt", std::chrono::milliseconds(1500), "ok", true,
                  "n", 3, "err", refused);
       },
       {"INFO  | " + kWG +
        R"(Connected | {"peer": "alpha", "rtt": 1.5, "ok": true, "n": 3, "err": "connection refused"})"}},
      {"field text escaped",
       [&] { wg.Infow("m", "k", "a\"b\n"); },
       {"INFO  | " + kWG + R"(m | {"k": "a\"b\n"})"}},
      {"dangling key",
       [&] { wg.Infow("m", "peer"); },
       {"ERROR | " + kWG + "Ignored key without a value.", "INFO  | " + kWG + "m"}},
      {"non-text key",
       [&] { wg.Infow("m", 7, "x", "k", 1); },
       {"ERROR | " + kWG + "Ignored key-value pairs with non-string keys.",
        "INFO  | " + kWG + R"(m | {"k": 1})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = test::Lines(capture_.Console()).size();
    c.log();
    std::vector<std::string> lines = test::LinesWithoutTime(capture_.Console());
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines, c.want);
  }
}

TEST_F(LoggerTest, RoutesByNameLevelAndErrorFile) {
  capture_.Init({WithLogFile(capture_.Path("corvad.log")),
                 WithErrorFile(capture_.Path("error.log")),
                 WithLevelOverrides({{"DNS", kDebugLevel}, {"Quiet", kFatalLevel}})});
  const Logger dns = NewLogger("DNS");
  const Logger wg = NewLogger("WG");
  const Logger quiet = NewLogger("Quiet");

  dns.Debug("dns debug");
  Counted::formatted = 0;
  wg.Debug(Counted{});
  wg.Debugf("{}", Counted{});
  EXPECT_EQ(Counted::formatted, 0) << "a filtered call formats nothing";
  wg.Warn("wg warn");
  wg.Error("wg error");
  quiet.Error("quiet error");

  const std::vector<std::string> all = {
      "DEBUG | " + kDNS + "dns debug", "WARN  | " + kWG + "wg warn", "ERROR | " + kWG + "wg error"};
  EXPECT_EQ(test::LinesWithoutTime(capture_.Console()), all);
  EXPECT_EQ(test::LinesWithoutTime(capture_.Read("corvad.log")), all);
  EXPECT_THAT(test::LinesWithoutTime(capture_.Read("error.log")),
              ElementsAre("ERROR | " + kWG + "wg error"));
}

TEST_F(LoggerTest, GoldenLineWithInstance) {
  capture_.Init({WithNameWidth(9), WithInstanceWidth(16)});
  NewInstanceLogger("Discovery", "alpha beta workstation").Info("Probing");
  NewInstanceLogger("NetworkInven", "").Warn("Scan");
  NewInstanceLogger("DNS", "café").Error("x");
  EXPECT_THAT(test::LinesWithoutTime(capture_.Console()),
              ElementsAre("INFO  | Discovery | alpha beta …tion | Probing",
                          "WARN  | NetworkI… |  . . . . . . . . | Scan",
                          "ERROR | DNS  . .  | café  . . . . . | x"));
}

TEST_F(LoggerTest, NoInstanceColumn) {
  capture_.Init({WithInstanceWidth(-1)});
  NewInstanceLogger("WG", "peer").Info("x");
  EXPECT_THAT(test::LinesWithoutTime(capture_.Console()), ElementsAre("INFO  | WG . . .  | x"));
}

TEST_F(LoggerTest, ColoursForcedOnColourTheLevelInEveryOutput) {
  capture_.Init({WithLogFile(capture_.Path("corvad.log"))});
  test::ForceColors(true);
  NewLogger("WG").Warn("x");
  test::ForceColors(false);
  const std::string want = "\x1b[33mWARN \x1b[0m | " + kWG + "x";
  EXPECT_THAT(test::LinesWithoutTime(capture_.Console()), ElementsAre(want));
  EXPECT_THAT(test::LinesWithoutTime(capture_.Read("corvad.log")), ElementsAre(want));
}

TEST_F(LoggerTest, WidthChangeRebuildsTheColumnOfAnExistingLogger) {
  capture_.Init();
  const Logger wg = NewLogger("WG");
  wg.Info("a");
  capture_.Init({WithNameWidth(5), WithInstanceWidth(4)});
  wg.Info("b");
  EXPECT_THAT(test::LinesWithoutTime(capture_.Console()),
              ElementsAre("INFO  | " + kWG + "a", "INFO  | WG .  |  . . | b"));
}

TEST_F(LoggerTest, LoggersKeepTheChainOfTheirCreation) {
  capture_.Init();
  const Logger early = NewLogger("WG");
  test::LogCapture second;
  second.Init();
  const Logger late = NewLogger("WG");
  early.Info("early");
  late.Info("late");
  EXPECT_THAT(test::LinesWithoutTime(capture_.Console()), ElementsAre("INFO  | " + kWG + "early"));
  EXPECT_THAT(test::LinesWithoutTime(second.Console()), ElementsAre("INFO  | " + kWG + "late"));
}

// No fixture: the re-run child exits without unwinding, so it must not own a capture folder.
TEST(LoggerWithoutInitTest, NothingIsWritten) {
  // A fresh process that never calls InitLogger, as the command-line client.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogWithoutInit(), ::testing::ExitedWithCode(0), "^$");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(LoggerTest, NoLoggerDoesNothing) {
  capture_.Init();
  for (const Logger& none : {NoLogger(), Logger()}) {
    none.Error("x");
    none.Panic("x");
    EXPECT_EQ(none.CurrLevel(), kInfoLevel);
    EXPECT_TRUE(none.Sync().ok());
  }
  EXPECT_THAT(capture_.Console(), IsEmpty());
}

TEST_F(LoggerTest, PanicWritesThenThrows) {
  capture_.Init();
  const Logger wg = NewLogger("WG");
  EXPECT_THROW(wg.Panicf("bad state {}", 3), LoggedPanic);
  wg.DPanic("only written");
  EXPECT_THAT(test::LinesWithoutTime(capture_.Console()),
              ElementsAre("PANIC | " + kWG + "bad state 3", "DPANIC | " + kWG + "only written"));
}

TEST_F(LoggerTest, FilteredPanicDoesNothing) {
  capture_.Init({WithLevelOverrides({{"WG", kFatalLevel}})});
  EXPECT_NO_THROW(NewLogger("WG").Panic("filtered"));
  EXPECT_THAT(capture_.Console(), IsEmpty());
}

TEST_F(LoggerTest, FatalWritesThenExits) {
  EXPECT_EXIT(
      {
        capture_.Init({WithLogFile(capture_.Path("corvad.log"))});
        NewLogger("Init").Fatalf("cannot start: {}", "no config");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(test::LinesWithoutTime(capture_.Read("corvad.log")),
              ElementsAre("FATAL | Init . .  |  . . . . . . . . . . . . . . . | "
                          "cannot start: no config"));
}

TEST_F(LoggerTest, FilesAreAppendedWithPrivateModes) {
  const std::string folder = capture_.Path("logs/sub");
  std::filesystem::create_directories(capture_.Path("logs"));
  std::filesystem::permissions(capture_.Path("logs"), std::filesystem::perms(0755));
  capture_.Init({WithLogFile(folder + "/corvad.log"), WithErrorFile(folder + "/error.log")});
  NewLogger("WG").Error("x");
  capture_.Init({WithLogFile(folder + "/corvad.log")});
  NewLogger("WG").Error("y");

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(capture_.Path("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "existing folders are left as they are";
  for (const std::string name : {"corvad.log", "error.log"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(test::LinesWithoutTime(capture_.Read("logs/sub/corvad.log")).size(), 2u);
}

TEST_F(LoggerTest, FileFailuresAreReportedAndLeftOut) {
  std::filesystem::create_directories(capture_.Path("folder"));
  const std::string under_file = capture_.Path("console/corvad.log");
  const std::string is_folder = capture_.Path("folder");
  capture_.Init({WithLogFile(under_file), WithErrorFile(is_folder)});
  NewLogger("WG").Error("still on the console");
  EXPECT_THAT(test::Lines(capture_.Console()),
              ElementsAre("logging: create log directory " + capture_.Path("console") + ": mkdir " +
                              capture_.Path("console") + ": not a directory",
                          "logging: open log file " + is_folder + ": open " + is_folder +
                              ": is a directory",
                          ::testing::EndsWith("ERROR | " + kWG + "still on the console")));
}

TEST_F(LoggerTest, WriteErrorsGoToStandardError) {
  capture_.Init({WithLogFile("/dev/full")});
  NewLogger("WG").Info("x");
  const std::vector<std::string> lines = test::Lines(capture_.Console());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? "
                            "[-+][0-9]{4} [^ ]+ "
                            R"(write error: write /dev/full: no space left on device)"));
}

TEST_F(LoggerTest, CurrLevelFollowsOverridesAndStreams) {
  capture_.Init();
  const Logger dns = NewLogger("DNS");
  EXPECT_EQ(dns.CurrLevel(), kInfoLevel);
  SetLevelOverride("DNS", kWarnLevel);
  EXPECT_EQ(dns.CurrLevel(), kWarnLevel);
  auto [records, cancel] =
      SubscribeWithOptions(base::Context(), 4, std::nullopt, {{"DNS", kTraceLevel}});
  EXPECT_EQ(dns.CurrLevel(), kTraceLevel);
  EXPECT_EQ(NewLogger("WG").CurrLevel(), kInfoLevel);
  cancel();
  EXPECT_EQ(dns.CurrLevel(), kWarnLevel);
}

TEST_F(LoggerTest, SyncFlushesFiles) {
  capture_.Init({WithLogFile(capture_.Path("corvad.log"))});
  const Logger wg = NewLogger("WG");
  wg.Info("x");
  EXPECT_TRUE(wg.Sync().ok());
}

}  // namespace
}  // namespace cv::logging
