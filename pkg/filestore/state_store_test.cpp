#include "pkg/filestore/state_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/context.h"
#include "logging/config.h"
#include "logging/stream.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::filestore {
namespace {

struct Registration {
  std::string node_id;  // required
  std::vector<std::string> peers;

  base::Error Validate() const {
    if (node_id.empty()) {
      return base::Error::New(
          "Key: 'Registration.NodeID' Error:Field validation for 'NodeID' failed on the "
          "'required' tag");
    }
    return {};
  }
  friend bool operator==(const Registration&, const Registration&) = default;
};
void to_json(base::Json& j, const Registration& r) {
  j["nodeId"] = r.node_id;
  base::SetIfNotEmpty(j, "peers", r.peers);
}
void from_json(const base::Json& j, Registration& r) {
  r.node_id = j.value("nodeId", "");
  r.peers = j.value("peers", std::vector<std::string>{});
}

struct Credentials {
  static constexpr bool kHoldsSecrets = true;
  std::string password_hash;
};
void to_json(base::Json& j, const Credentials& c) { j["passwordHash"] = c.password_hash; }
void from_json(const base::Json& j, Credentials& c) {
  c.password_hash = j.value("passwordHash", "");
}

struct Empty {};
void to_json(base::Json& j, const Empty&) { j = base::Json::object(); }
void from_json(const base::Json&, Empty&) {}

struct Line {
  logging::Level level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
};
void PrintTo(const Line& line, std::ostream* out) {
  *out << line.level.String() << " " << line.message;
}

class StateStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Records reach the test through a live stream; the console takes fatal ones only.
    logging::InitLogger({logging::WithLevel(logging::kFatalLevel)});
  }

  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::tie(records_, cancel_stream_) =
        logging::SubscribeWithOptions(base::Background(), 64, logging::kTraceLevel, {});
    log_ = logging::NewLogger("Runtime");
  }

  void TearDown() override {
    if (cancel_stream_) cancel_stream_();
  }

  template <class T>
  StateStore<T> Store(const std::string& name = "reg.json") const {
    return StateStore<T>(dir_ + "/" + name, ReadFile, WriteFileAtomically, log_);
  }

  // The records logged since the last call.
  std::vector<Line> Lines() {
    std::vector<Line> lines;
    while (std::optional<logging::Record> record = records_->TryRecv()) {
      lines.push_back({record->level, record->message});
    }
    return lines;
  }

  void WriteFile(const std::string& content) const {
    std::ofstream(dir_ + "/reg.json", std::ios::binary) << content;
  }
  std::string FileContent() const {
    std::ifstream in(dir_ + "/reg.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir temp_{"cv-state-store-test"};
  const std::string dir_ = temp_.path().string();
  logging::Logger log_;
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_stream_;
};

const logging::Level kDebug = logging::kDebugLevel;

TEST_F(StateStoreTest, MissingFileLoadsNothingQuietly) {
  StateStore<Registration> store = Store<Registration>();
  EXPECT_EQ(store.Load(), std::nullopt);
  EXPECT_FALSE(store.Exists());
  EXPECT_EQ(Lines(), std::vector<Line>{});

  ASSERT_FALSE(store.Reset());
  EXPECT_EQ(Lines(), (std::vector<Line>{{kDebug, "State reset successfully"}}));
}

TEST_F(StateStoreTest, LoadValidatesAndLogsWhatItRefuses) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<Registration> want;
    logging::Level want_level;
    std::string want_message_prefix;
  };
  const Case cases[] = {
      {"not JSON", "nope", std::nullopt, logging::kErrorLevel,
       "Error loading state: invalid JSON: "},
      {"empty file", "", std::nullopt, logging::kErrorLevel, "Error loading state: invalid JSON: "},
      {"JSON of another shape", "[1]", std::nullopt, logging::kErrorLevel,
       "Error loading state: invalid JSON: "},
      {"trailing garbage", R"({"nodeId":"n1"} x)", std::nullopt, logging::kErrorLevel,
       "Error loading state: invalid JSON: "},
      {"required field missing", R"({"peers":["p1"]})", std::nullopt, logging::kWarnLevel,
       "Error loading state: invalid format: Key: 'Registration.NodeID' Error:Field validation "
       "for 'NodeID' failed on the 'required' tag"},
      {"valid, with keys the record does not declare", R"({"nodeId":"n1","extra":[1]})",
       Registration{.node_id = "n1", .peers = {}}, kDebug, "State loaded successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.content);

    EXPECT_EQ(Store<Registration>().Load(), c.want);

    std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.want_level);
    EXPECT_TRUE(lines[0].message.starts_with(c.want_message_prefix)) << lines[0].message;
    EXPECT_EQ(FileContent(), c.content) << "the file is left alone";
  }
}

// The log of a damaged file names the file, line and column, never its content: a file cut
// inside a key must not put the key into the log (and the diagnostics reports that carry it).
TEST_F(StateStoreTest, DamagedFileLogsWhereNotWhat) {
  const std::string key = "c2VjcmV0LWFkbWluLWtleS0wMTIzNDU2Nzg5";
  const std::string deep_head = R"({"adminKey":")" + key + R"(","x":)";
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // after "Error loading state: invalid JSON: <path>: parse error at "
  };
  const Case cases[] = {
      {"cut inside the key", "{\"nodeId\":\"n1\",\n\"adminKey\":\"" + key.substr(0, 20),
       "line 2, column 33: syntax error while parsing value - invalid string: missing closing "
       "quote"},
      {"a word after the key", R"({"adminKey":")" + key + R"(" )" + key + "}",
       "line 1, column " + std::to_string(13 + key.size() + 3) +
           ": syntax error while parsing object - invalid literal"},
      {"nested too deep", deep_head + std::string(200, '['),
       "line 1, column " + std::to_string(deep_head.size() + 128) +
           ": syntax error while parsing value - arrays and objects nested deeper than 128 "
           "levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.content);
    EXPECT_EQ(Store<Registration>().Load(), std::nullopt);
    const std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (Line{logging::kErrorLevel, "Error loading state: invalid JSON: " + dir_ +
                                                        "/reg.json: parse error at " + c.want}));
    EXPECT_EQ(lines[0].message.find(key.substr(0, 8)), std::string::npos);
  }
}

TEST_F(StateStoreTest, SaveWritesCompactJsonThatLoadsBack) {
  StateStore<Registration> store = Store<Registration>();
  const Registration value{.node_id = "n1", .peers = {"p1", "p2"}};

  ASSERT_FALSE(store.Save(value));
  EXPECT_EQ(FileContent(), R"({"nodeId":"n1","peers":["p1","p2"]})");
  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Line{kDebug, "State saved successfully"}));
  EXPECT_EQ(lines[1].level, logging::kTraceLevel);
  EXPECT_NE(lines[1].message.find(R"("peers")"), std::string::npos) << lines[1].message;

  EXPECT_TRUE(store.Exists());
  EXPECT_EQ(store.Load(), value);
  EXPECT_EQ(Lines(), (std::vector<Line>{{kDebug, "State loaded successfully"}}));
}

TEST_F(StateStoreTest, PrivateSaveWritesTheSameBytesWithoutLoggingThem) {
  const Registration value{.node_id = "n1", .peers = {"p1"}};
  ASSERT_FALSE(Store<Registration>().Save(value));
  const std::string saved = FileContent();
  (void)Lines();

  ASSERT_FALSE(Store<Registration>().SavePrivate(value));
  EXPECT_EQ(FileContent(), saved);
  EXPECT_EQ(Lines(), (std::vector<Line>{{kDebug, "State saved successfully"}}));
}

TEST_F(StateStoreTest, SaveOfSecretsNeverLogsThem) {
  ASSERT_FALSE(Store<Credentials>().Save({.password_hash = "$2b$10$secret"}));
  EXPECT_EQ(FileContent(), R"({"passwordHash":"$2b$10$secret"})");
  EXPECT_EQ(Lines(), (std::vector<Line>{{kDebug, "State saved successfully"}}));
  std::optional<Credentials> loaded = Store<Credentials>().Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->password_hash, "$2b$10$secret");
}

TEST_F(StateStoreTest, EmptyRecordSavesAsEmptyObject) {
  StateStore<Empty> store = Store<Empty>();
  ASSERT_FALSE(store.Save({}));
  EXPECT_EQ(FileContent(), "{}");
  EXPECT_TRUE(store.Load().has_value());
}

TEST_F(StateStoreTest, FailedWriteIsReturnedAndKeepsTheOldFile) {
  WriteFile(R"({"nodeId":"old"})");
  const base::Error refused = base::Error::New("disk full");
  StateStore<Registration> store(
      dir_ + "/reg.json", ReadFile, [&](const std::string&, std::string_view) { return refused; },
      log_);

  base::Error err = store.Save({.node_id = "new", .peers = {}});
  EXPECT_TRUE(err.Is(refused)) << err.Message();
  EXPECT_EQ(FileContent(), R"({"nodeId":"old"})");
  EXPECT_EQ(Lines(), std::vector<Line>{});
}

TEST_F(StateStoreTest, ResetDeletesTheFileAndReturnsAFailureUnlogged) {
  StateStore<Registration> store = Store<Registration>();
  ASSERT_FALSE(store.Save({.node_id = "n1", .peers = {}}));
  (void)Lines();

  EXPECT_FALSE(store.Reset());
  EXPECT_FALSE(store.Exists());
  EXPECT_EQ(Lines(), (std::vector<Line>{{kDebug, "State reset successfully"}}));
  EXPECT_FALSE(store.Reset()) << "a missing file counts as deleted";
  (void)Lines();

  // A folder in the file's place cannot be deleted as a file.
  std::filesystem::create_directories(dir_ + "/reg.json/inner");
  EXPECT_TRUE(store.Reset());
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/reg.json/inner"));
  EXPECT_FALSE(store.Exists());
  EXPECT_EQ(Lines(), std::vector<Line>{});
}

}  // namespace
}  // namespace cv::filestore
