#include "pkg/platform/platfw/decision_log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rules_testing.h"

namespace cv::platfw {
namespace {

using platct::testing::Echo;
using platct::testing::TCP;
using ::testing::HasSubstr;
using testing::MakeRule;
using testing::ToPort;
namespace pb = platpacket::testing;

const base::Time kNow = base::Time::FromUnix(1700000000, 0);

// The row as its columns define it: " key=value" filled to 25, 10, 24 and 92 characters.
std::string Row(std::string_view mark, std::string_view verdict, std::string_view why,
                std::size_t length, std::string_view meta, std::string_view flow,
                std::string_view rule) {
  return fmt::format("{} {} {:<25} {:<10} {:<24} {:<92} rule={}", mark, verdict,
                     fmt::format("why={}", why), fmt::format("len={}", length),
                     fmt::format("meta={}", meta), fmt::format("flow={}", flow), rule);
}

class DecisionLogTest : public ::testing::Test {
 protected:
  void Init(logging::Level level) {
    capture_.Init({logging::WithLevel(level)});
    engine_ = NewEngine({WithLog(logging::NewLogger("Firewall"))});
    engine_->ReplaceRules({MakeRule("10.0.0.0/24", "10.0.0.2/32", ToPort(6, 443))});
  }

  logging::test::LogCapture capture_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(DecisionLogTest, SillyLevelLogsOneRowPerDecision) {
  Init(logging::kSillyLevel);
  const auto syn = TCP("10.0.0.1", 40000, "10.0.0.2", 443, platpacket::kTCPFlagSYN);
  engine_->Decide(plattun::kDirectionOutbound, syn.raw(), kNow);
  engine_->Decide(plattun::kDirectionInbound, Echo("10.0.0.2", "10.0.0.1", 8, 77).raw(), kNow);
  engine_->Decide(plattun::kDirectionOutbound, pb::Bytes(19, 0x45), kNow);
  engine_->Decide("x", pb::IPv4("10.0.0.1", "10.0.0.2", 17, pb::Bytes(8, 0), {.fragment = 185}),
                  kNow);
  engine_->Decide(plattun::kDirectionOutbound,
                  pb::IPv6("fd00::1", "fd00::2", 17, pb::UDP(5353, 53)), kNow);

  const std::string console = capture_.Console();
  EXPECT_THAT(console, HasSubstr(Row("OUT >>", "PASS", "new-flow-allow", 40, "-",
                                     "tcp/10.0.0.1:40000>tcp/10.0.0.2:443",
                                     "ipv4/10.0.0.0/24->10.0.0.2/32/tcp/443")));
  EXPECT_THAT(console, HasSubstr(Row("IN  <<", "DROP", "default-deny", 28, "icmp=8/0/77",
                                     "icmp/10.0.0.2>icmp/10.0.0.1", "-")));
  EXPECT_THAT(console, HasSubstr(Row("OUT >>", "DROP", "malformed", 19, "-", "-", "-")));
  EXPECT_THAT(console, HasSubstr(Row("X     ", "DROP", "unsupported-protocol", 28, "frag=1480",
                                     "udp/10.0.0.1>udp/10.0.0.2", "-")))
      << "a later fragment carries no ports";
  EXPECT_THAT(console, HasSubstr(Row("OUT >>", "DROP", "default-deny", 48, "-",
                                     "udp/[fd00::1]:5353>udp/[fd00::2]:53", "-")));
}

TEST_F(DecisionLogTest, NothingBelowSilly) {
  Init(logging::kDebugLevel);
  engine_->Decide(plattun::kDirectionOutbound,
                  TCP("10.0.0.1", 40000, "10.0.0.2", 443, platpacket::kTCPFlagSYN).raw(), kNow);
  EXPECT_EQ(capture_.Console(), "");
}

}  // namespace
}  // namespace cv::platfw
