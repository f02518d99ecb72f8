#include "logging/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/test_capture.h"

namespace cv::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

struct Peer {
  std::string name;
  int port = 0;
  std::vector<int> ids;
  std::map<std::string, int> empty;
};

void to_json(nlohmann::ordered_json& j, const Peer& peer) {
  j = nlohmann::ordered_json{
      {"name", peer.name}, {"port", peer.port}, {"ids", peer.ids}, {"empty", peer.empty}};
}

const std::string kHead = "INFO  | WG . . .  |  . . . . . . . . . . . . . . . | ";
const std::string kIndent(79, ' ');  // up to the message column at widths 9 and 30

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.Init();
    wg_ = NewLogger("WG");
  }

  std::vector<std::string> Lines() const { return test::LinesWithoutTime(capture_.Console()); }

  test::LogCapture capture_;
  Logger wg_;
};

// The dump of Peer{"alpha", 51820, {1, 2}} after its first line.
std::vector<std::string> PeerDumpTail() {
  return {kIndent + "  \"name\": \"alpha\",",
          kIndent + "  \"port\": 51820,",
          kIndent + "  \"ids\": [",
          kIndent + "    1,",
          kIndent + "    2",
          kIndent + "  ],",
          kIndent + "  \"empty\": {}",
          kIndent + "}"};
}

std::vector<std::string> WithFirst(std::string first, std::vector<std::string> tail) {
  tail.insert(tail.begin(), std::move(first));
  return tail;
}

TEST_F(DumpTest, LogObjectLinesUpUnderTheMessage) {
  wg_.LogObject(kInfoLevel, Peer{"alpha", 51820, {1, 2}, {}});
  EXPECT_THAT(Lines(), ElementsAreArray(WithFirst(kHead + "{", PeerDumpTail())));
}

TEST_F(DumpTest, LogWithObject) {
  wg_.LogWithObject(kInfoLevel, "Peer:", Peer{"alpha", 51820, {1, 2}, {}});
  wg_.LogWithObject(kInfoLevel, "", 5);
  wg_.LogWithObject(kInfoLevel, "Absent:", nullptr);
  std::vector<std::string> want = WithFirst(kHead + "Peer: {", PeerDumpTail());
  want.push_back(kHead + "5");
  want.push_back(kHead + "Absent: null");
  EXPECT_THAT(Lines(), ElementsAreArray(want));
}

TEST_F(DumpTest, LogfWithObjectDumpsTheLastArgument) {
  wg_.LogfWithObject(kInfoLevel, "Peer {} on {}: {}", "alpha", 7, std::vector<int>{});
  wg_.LogfWithObject(kInfoLevel, "bare {{}}");
  EXPECT_THAT(Lines(), ElementsAre(kHead + "Peer alpha on 7: []", kHead + "bare {}"));
}

TEST_F(DumpTest, ValueThatCannotBeEncoded) {
  wg_.LogObject(kInfoLevel, std::string("a\xff"));
  EXPECT_THAT(Lines(), ElementsAre(StartsWith(kHead + "<marshal error: ")));
  EXPECT_THAT(Lines()[0], ::testing::HasSubstr("invalid UTF-8"));
}

TEST_F(DumpTest, LogJson) {
  wg_.LogJson(kInfoLevel, std::string_view(R"( {"a": [1, {"b":"x,y\"}"}], "c":{} } )"));
  EXPECT_THAT(Lines(), ElementsAre(kHead + "{", kIndent + "  \"a\": [", kIndent + "    1,",
                                   kIndent + "    {", kIndent + "      \"b\": \"x,y\\\"}\"",
                                   kIndent + "    }", kIndent + "  ],", kIndent + "  \"c\": {}",
                                   kIndent + "}"));
}

TEST_F(DumpTest, LogJsonEdgeCases) {
  const std::vector<std::uint8_t> bytes = {'[', ']'};
  wg_.LogJson(kInfoLevel, std::string_view());
  wg_.LogJson(kInfoLevel, bytes);
  wg_.LogJson(kInfoLevel, std::string_view("1.50"));
  wg_.LogJson(kInfoLevel, std::string_view("{nope"));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kHead) << "no bytes: the line ends with the separator";
  EXPECT_EQ(lines[1], kHead + "[]");
  EXPECT_EQ(lines[2], kHead + "1.50") << "tokens are kept as written";
  EXPECT_THAT(lines[3], StartsWith(kHead + "<invalid json: [json.exception.parse_error"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("> {nope"));
}

TEST_F(DumpTest, LogWithJsonAndLogfWithJson) {
  wg_.LogWithJson(kInfoLevel, "Body:", "[1]");
  wg_.LogWithJson(kInfoLevel, "Empty body", "");
  wg_.LogfWithJson(kInfoLevel, "{} replied {}", "api", std::string(R"({"ok":true})"));
  wg_.LogfWithJson(kInfoLevel, "{} replied {}", "api", 200);
  EXPECT_THAT(Lines(),
              ElementsAre(kHead + "Body: [", kIndent + "  1", kIndent + "]", kHead + "Empty body",
                          kHead + "api replied {", kIndent + "  \"ok\": true", kIndent + "}",
                          kHead + "api replied 200"));
}

struct Probe {
  static inline int encoded = 0;
};
void to_json(nlohmann::ordered_json& j, const Probe&) {
  ++Probe::encoded;
  j = nullptr;
}

TEST_F(DumpTest, FilteredDumpEncodesNothing) {
  wg_.LogObject(kDebugLevel, Probe{});
  wg_.LogWithObject(kTraceLevel, "x", Probe{});
  EXPECT_EQ(Probe::encoded, 0);
  wg_.LogObject(kInfoLevel, Probe{});
  EXPECT_EQ(Probe::encoded, 1);
  EXPECT_THAT(Lines(), ElementsAre(kHead + "null"));
}

}  // namespace
}  // namespace cv::logging
