#include "pkg/ice/signaling/message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/io_errors.h"

namespace cv::signaling {
namespace {

std::vector<std::uint8_t> Frame(std::string_view payload) {
  std::vector<std::uint8_t> frame(4 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

base::Result<ControlMessage> Read(std::string_view payload) {
  const std::vector<std::uint8_t> frame = Frame(payload);
  std::span<const std::uint8_t> stream(frame);
  return ReadMessage(stream);
}

const std::string kCandidateText =
    R"({"type":"host","ip":"10.0.0.1","port":51820,"foundation":"1234","priority":2130706431})";

TEST(Message, GoldenFramesOfEveryKind) {
  struct Case {
    ControlMessage message;
    std::string want;
  };
  const Case cases[] = {
      {HelloMessage{1, "node-b"}, R"({"type":"HELLO","version":1,"serial":"node-b"})"},
      {OfferMessage{1, {"abcd", "secret"}, "controlling", 18446744073709551615u, true},
       R"({"type":"OFFER","generation":1,"creds":{"ufrag":"abcd","password":"secret"},)"
       R"("role":"controlling","tie_breaker":18446744073709551615,"trickle":true})"},
      {AnswerMessage{2, {}, "controlled", 7},
       R"({"type":"ANSWER","generation":2,"creds":{"ufrag":"","password":""},)"
       R"("role":"controlled","tie_breaker":7})"},
      {CandidateMessage{3, kCandidateText},
       R"({"type":"CANDIDATE","generation":3,"candidate":"{\"type\":\"host\",\"ip\":\"10.0.0.1\",)"
       R"(\"port\":51820,\"foundation\":\"1234\",\"priority\":2130706431}"})"},
      {EndOfCandidatesMessage{0}, R"({"type":"END-OF-CANDIDATES"})"},
      {RestartRequestMessage{4}, R"({"type":"RESTART-REQUEST","generation":4})"},
      {PingMessage{}, R"({"type":"PING"})"},
      {PongMessage{}, R"({"type":"PONG"})"},
      {OfferMessage{}, R"({"type":"OFFER","creds":{"ufrag":"","password":""}})"},
      {HelloMessage{}, R"({"type":"HELLO"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<std::vector<std::uint8_t>> frame = EncodeMessage(c.message);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame.value(), Frame(c.want));
    base::Result<ControlMessage> back = Read(c.want);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(EncodeMessage(back.value()).value(), frame.value());
  }
}

TEST(Message, GenerationAndTieBreakerAreExactUnsigned64BitNumbers) {
  base::Result<ControlMessage> max =
      Read(R"({"type":"OFFER","generation":18446744073709551615,"tie_breaker":9007199254740993})");
  ASSERT_TRUE(max.ok()) << max.error().Message();
  EXPECT_EQ(std::get<OfferMessage>(max.value()).generation,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<OfferMessage>(max.value()).tie_breaker, 9007199254740993u);

  for (std::string_view bad : {"-1", "1.5", "18446744073709551616", "\"1\"", "1e3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Read(R"({"type":"ANSWER","generation":)" + std::string(bad) + "}").ok());
    EXPECT_FALSE(Read(R"({"type":"ANSWER","tie_breaker":)" + std::string(bad) + "}").ok());
  }
}

TEST(Message, FramesUpTo16384BytesAreReadAndLongerOnesRefusedUnread) {
  const std::string head = R"({"type":"PING","pad":")";
  const std::string exact = head + std::string(kMaxPayload - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxPayload);
  base::Result<ControlMessage> read = Read(exact);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_TRUE(std::holds_alternative<PingMessage>(read.value()));

  const std::string over = exact + " ";
  const std::vector<std::uint8_t> frame = Frame(over);
  std::span<const std::uint8_t> stream(frame);
  base::Result<ControlMessage> refused = ReadMessage(stream);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "control message too large: 16385");
  EXPECT_EQ(stream.size(), frame.size());  // nothing past the header was taken

  EXPECT_EQ(EncodeMessage(HelloMessage{1, std::string(kMaxPayload, 's')}).error().Message(),
            "control message too large: 16424");
}

TEST(Message, MalformedPayloadsAndTypes) {
  struct Case {
    std::string payload;
    std::string want_error;  // empty: any JSON error
  };
  const Case cases[] = {
      {"", ""},
      {"[1]", ""},
      {R"({"type":5})", ""},
      {R"({"type":"hello","version":1})", R"(unknown message type "hello")"},
      {R"({"type":"BYE"})", R"(unknown message type "BYE")"},
      {R"({"version":1})", R"(unknown message type "")"},
      {R"({"type":"HELLO","version":"1"})", ""},
      {R"({"type":"OFFER","trickle":1})", ""},
      {R"({"type":"OFFER","creds":"x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    base::Result<ControlMessage> read = Read(c.payload);
    ASSERT_FALSE(read.ok());
    if (c.want_error.empty()) {
      EXPECT_EQ(read.error().Message().find("unknown message type"), std::string::npos);
    } else {
      EXPECT_EQ(read.error().Message(), c.want_error);
    }
  }
}

// A frame nested past base::kMaxNestingDepth (some 8180 levels fit in a frame) fails as malformed
// JSON does, before the decoder walks it.
TEST(Message, NestingDepth) {
  const std::string head = R"({"type":"PING","pad":)";
  auto nested = [&](int depth) {
    return head + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string payload;
    std::string want_error;  // empty: read
  };
  const Case cases[] = {
      {"at the limit", nested(127), ""},
      {"past it", nested(128),
       "parse error at line 1, column " + std::to_string(head.size() + 128) +
           ": syntax error while parsing value - arrays and objects nested deeper than 128 "
           "levels"},
      {"as deep as a frame takes", nested(8180),
       "parse error at line 1, column " + std::to_string(head.size() + 128) +
           ": syntax error while parsing value - arrays and objects nested deeper than 128 "
           "levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.payload.size(), kMaxPayload);
    base::Result<ControlMessage> read = Read(c.payload);
    if (c.want_error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().Message();
      EXPECT_TRUE(std::holds_alternative<PingMessage>(read.value()));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().Message(), c.want_error);
    }
  }
}

TEST(Message, KeysMatchRegardlessOfCaseAndUnknownOnesAreIgnored) {
  base::Result<ControlMessage> read = Read(
      R"({"TYPE":"OFFER","Generation":7,"CREDS":{"UFrag":"u","PassWord":"p"},"Role":"controlling",)"
      R"("Tie_Breaker":9,"extra":[1,2]})");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  const auto& offer = std::get<OfferMessage>(read.value());
  EXPECT_EQ(offer.generation, 7u);
  EXPECT_EQ(offer.creds, (Credentials{"u", "p"}));
  EXPECT_EQ(offer.role, "controlling");
  EXPECT_EQ(offer.tie_breaker, 9u);
}

TEST(Message, StreamsEndingInsideAFrame) {
  const std::vector<std::uint8_t> frame = Frame(R"({"type":"PING"})");
  for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    SCOPED_TRACE(cut);
    std::span<const std::uint8_t> stream(frame.data(), cut);
    base::Result<ControlMessage> read = ReadMessage(stream);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message(), cut == 0 || cut == 4 ? "EOF" : "unexpected EOF");
  }
  std::vector<std::uint8_t> two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  std::span<const std::uint8_t> stream(two);
  EXPECT_TRUE(ReadMessage(stream).ok());
  EXPECT_TRUE(ReadMessage(stream).ok());
  EXPECT_TRUE(base::Is(ReadMessage(stream).error(), base::ErrEOF));
}

TEST(Message, CandidateTextBothWays) {
  const ice::CandidateImpl mapped(
      {.type = ice::kCandidateTypeServerReflexive,
       .interface_name = "eth0",
       .endpoint = base::MustParseAddrPort("[::ffff:198.51.100.7]:4000"),
       .foundation_override = "f1",
       .priority_override = 5});
  EXPECT_EQ(CandidateToSDP(mapped),
            R"({"type":"srflx","ip":"198.51.100.7","port":4000,"foundation":"f1","priority":5})");
  const ice::CandidateImpl v6({.type = 9,
                               .interface_name = "",
                               .endpoint = base::MustParseAddrPort("[2001:db8::1]:9"),
                               .foundation_override = "",
                               .priority_override = 0});
  EXPECT_TRUE(CandidateToSDP(v6).starts_with(R"({"type":"unknown","ip":"2001:db8::1","port":9,)"));

  base::Result<std::shared_ptr<ice::Candidate>> parsed = CandidateFromSDP(kCandidateText);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed.value()->Type(), ice::kCandidateTypeHost);
  EXPECT_EQ(parsed.value()->Endpoint(), base::MustParseAddrPort("10.0.0.1:51820"));
  EXPECT_EQ(parsed.value()->Foundation(), "1234");
  EXPECT_EQ(parsed.value()->Priority(), 2130706431u);
  EXPECT_EQ(parsed.value()->Base(), nullptr);
  EXPECT_EQ(CandidateToSDP(*parsed.value()), kCandidateText);

  struct Case {
    std::string text;
    std::string want_error;  // empty: parses; "json": any JSON error
  };
  const Case cases[] = {
      {R"({"type":"host","ip":"fe80::1%eth0","port":1})", R"(invalid candidate IP "fe80::1%eth0")"},
      {R"({"type":"host","ip":"10.0.0","port":1})", R"(invalid candidate IP "10.0.0")"},
      {R"({"type":"host","ip":"10.0.0.1"})", "invalid candidate port 0"},
      {R"({"type":"host","ip":"10.0.0.1","port":65536})", "invalid candidate port 65536"},
      {R"({"type":"host","ip":"10.0.0.1","port":-4})", "invalid candidate port -4"},
      {R"({"type":"host","ip":"10.0.0.1","port":"80"})", "json"},
      {R"({"type":"host","ip":"10.0.0.1","port":8.5})", "json"},
      {R"({"type":"host","ip":"10.0.0.1","port":1,"priority":4294967296})", "json"},
      {R"(not json)", "json"},
      {R"({"type":"bogus","IP":"::ffff:10.1.2.3","Port":65535})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::shared_ptr<ice::Candidate>> got = CandidateFromSDP(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got.value()->Type(), 0);
      EXPECT_EQ(got.value()->Endpoint(), base::MustParseAddrPort("10.1.2.3:65535"));
    } else {
      ASSERT_FALSE(got.ok());
      if (c.want_error == "json") {
        EXPECT_EQ(got.error().Message().find("invalid candidate"), std::string::npos);
      } else {
        EXPECT_EQ(got.error().Message(), c.want_error);
      }
    }
  }
}

TEST(Message, LogSummariesNeverShowAPassword) {
  struct Case {
    ControlMessage message;
    std::string want;
  };
  const Case cases[] = {
      {HelloMessage{1, "n1"}, "HELLO version=1 serial=n1"},
      {OfferMessage{2, {"uf", "0123456789abcdef0123456789abcdef"}, "controlling", 1, true},
       R"(OFFER generation=2 role=controlling trickle=true local=ufrag="uf" password=<redacted:32>)"},
      {AnswerMessage{2, {}, "controlled", 1}, "ANSWER generation=2 role=controlled local=<empty>"},
      {CandidateMessage{3, kCandidateText},
       "CANDIDATE generation=3 candidate=host 10.0.0.1:51820 foundation=1234 priority=2130706431"},
      {CandidateMessage{3, R"({"ip":"x","port":1})"},
       R"(CANDIDATE generation=3 candidate=<invalid: invalid candidate IP "x">)"},
      {EndOfCandidatesMessage{4}, "END-OF-CANDIDATES generation=4"},
      {RestartRequestMessage{5}, "RESTART-REQUEST generation=5"},
      {PingMessage{}, "PING"},
      {PongMessage{}, "PONG"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogSummary(c.message), c.want);
}

}  // namespace
}  // namespace cv::signaling
