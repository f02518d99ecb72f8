// The OS component over a real link: the node's namespace reaches the controller's namespace
// through a veth pair whose node end delays everything it sends by 40 ms. The link checker's
// requests, replies and status are read from its log lines (with their times), the status and a
// capture of the wire. Waits here are bounds against hanging; the times compared are those the
// link checker itself logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"
#include "logging/level.h"
#include "logging/stream.h"
#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/osinfo/component.h"
#include "pkg/runtime/component/registry.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/component/upgrade/component.h"
#include "tests/lab/command.h"
#include "tests/lab/link_delay.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"

namespace cv::component::osinfo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kNodeAddr = "10.77.1.2";
constexpr const char* kControllerAddr = "10.77.1.1";
constexpr milliseconds kAddedDelay{40};
// How far apart the link checker's own times and those of its log records may be.
constexpr milliseconds kLogSlack{100};

// One of the link checker's lines: "Sending link check #%d to %s - %s link is %s" or "Received
// link check #%d response with rtt %v - %s link is %s".
struct CheckLine {
  base::Time time;
  bool sent = false;
  std::uint16_t seq = 0;
  bool up = false;
  base::Duration rtt{};  // replies only
};

std::optional<CheckLine> ParseCheckLine(const logging::Record& record) {
  if (record.logger != "OS") return std::nullopt;
  CheckLine line{.time = record.time};
  std::string_view m = record.message;
  if (m.starts_with("Sending link check #")) {
    line.sent = true;
  } else if (!m.starts_with("Received link check #")) {
    return std::nullopt;
  }
  m.remove_prefix(m.find('#') + 1);
  const auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), line.seq);
  if (ec != std::errc()) return std::nullopt;
  if (!line.sent) {
    constexpr std::string_view kRtt = "with rtt ";
    const std::size_t from = m.find(kRtt);
    const std::size_t to = m.find(" - ");
    if (from == std::string_view::npos || to == std::string_view::npos) return std::nullopt;
    base::Result<base::Duration> rtt =
        base::ParseDuration(m.substr(from + kRtt.size(), to - from - kRtt.size()));
    if (!rtt.ok()) return std::nullopt;
    line.rtt = *rtt;
  }
  line.up = m.ends_with("link is up");
  if (!line.up && !m.ends_with("link is down")) return std::nullopt;
  return line;
}

// The link checker's lines as they are logged.
class CheckLog {
 public:
  CheckLog() {
    std::tie(records_, cancel_) =
        logging::SubscribeWithOptions(base::Background(), 4096, logging::kSillyLevel, {});
  }
  ~CheckLog() { cancel_(); }

  // The index of the first line from index from on that matches; none when no such line came
  // within a minute (a bound against hanging).
  std::optional<std::size_t> Await(const std::function<bool(const CheckLine&)>& match,
                                   std::size_t from = 0) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
    for (std::size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        base::Result<logging::Record> record = records_->Recv(ctx);
        if (!record.ok()) {
          cancel();
          return std::nullopt;
        }
        if (std::optional<CheckLine> line = ParseCheckLine(*record)) lines_.push_back(*line);
      }
      if (match(lines_[i])) {
        cancel();
        return i;
      }
    }
  }
  // The index of the n-th line (from 1) from index from on that matches.
  std::optional<std::size_t> AwaitNth(int n, const std::function<bool(const CheckLine&)>& match,
                                      std::size_t from = 0) {
    std::optional<std::size_t> at;
    for (int k = 0; k < n; ++k) {
      at = Await(match, at ? *at + 1 : from);
      if (!at) return std::nullopt;
    }
    return at;
  }

  const std::vector<CheckLine>& lines() const { return lines_; }

 private:
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
  std::vector<CheckLine> lines_;
};

bool IsSent(const CheckLine& line) { return line.sent; }
bool IsReply(const CheckLine& line) { return !line.sent; }

// The node and the controller host in namespaces of their own, the node's sending delayed; the
// OS component runs in the node's namespace with the controller setting "10.77.1.1:443".
class OsLab : public testing::ComponentTest {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ComponentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto node = lab::Netns::Create("osnode");
    auto controller = lab::Netns::Create("osctl");
    ASSERT_TRUE(node.ok()) << node.error().Message();
    ASSERT_TRUE(controller.ok()) << controller.error().Message();
    node_ = std::move(*node);
    controller_ = std::move(*controller);
    ASSERT_FALSE(node_->AddVeth("wan0", *controller_, "wan0"));
    ASSERT_TRUE(node_->Ip(std::string("addr add ") + kNodeAddr + "/24 dev wan0").ok());
    ASSERT_TRUE(controller_->Ip(std::string("addr add ") + kControllerAddr + "/24 dev wan0").ok());
    auto delay = lab::LinkDelay::Start(*node_, "wan0", kAddedDelay);
    ASSERT_TRUE(delay.ok()) << delay.error().Message();
    delay_ = std::move(*delay);
    auto context =
        runshared::NewContext("", "system", "System", std::string(kControllerAddr) + ":443", 40000,
                              {}, runshared::testing::PathsIn(dir_.path()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
  }

  void TearDown() override {
    if (component_) component_->StopAsync();
    driver_.reset();
    component_.reset();
    delay_.reset();
    controller_.reset();
    node_.reset();
  }

  // Makes, sets up and starts the component; its threads live in the node's namespace.
  void StartComponent() {
    base::Error ran = node_->Run([&] {
      component_ = NewComponent(context_);
      driver_.emplace(component_);
      EXPECT_FALSE(component_->SetupAsync());
      EXPECT_FALSE(component_->StartAsync());
    });
    ASSERT_FALSE(ran) << ran.Message();
  }

  float Latency() { return driver_->Status().os->net_uplink_latency; }

  // A program in a namespace, running until the test ends.
  std::unique_ptr<lab::Process> StartIn(const lab::Netns& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
    auto process = lab::Process::Start(argv);
    EXPECT_TRUE(process.ok()) << process.error().Message();
    return process.ok() ? std::move(*process) : nullptr;
  }

  std::unique_ptr<lab::Netns> node_;
  std::unique_ptr<lab::Netns> controller_;
  std::unique_ptr<lab::LinkDelay> delay_;
  std::shared_ptr<Component> component_;
  std::optional<testing::Driver> driver_;
  CheckLog log_;
};

// "rtt min/avg/max/mdev = 40.1/40.3/40.6/0.2 ms": the smallest round trip in milliseconds.
std::optional<double> PingMinimum(const std::string& out) {
  const std::size_t at = out.find(" = ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(out.substr(at + 3));
}

TEST_F(OsLab, PingAndStatusShowTheAddedDelay) {
  auto ping = node_->Exec({"ping", "-n", "-q", "-c", "5", "-i", "0.2", kControllerAddr});
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  const std::optional<double> ping_ms = PingMinimum(*ping);
  ASSERT_TRUE(ping_ms) << *ping;
  EXPECT_GE(*ping_ms, 40.0);
  EXPECT_LT(*ping_ms, 44.0);

  StartComponent();
  // The status after each of three replies: half the reply's round trip, in milliseconds. The
  // delay is the least a reply can take; the smallest is within 2 ms of half of it.
  std::vector<float> latencies;
  std::optional<std::size_t> at;
  for (int i = 0; i < 3; ++i) {
    at = log_.Await(IsReply, at ? *at + 1 : 0);
    ASSERT_TRUE(at) << "no reply";
    const CheckLine& reply = log_.lines()[*at];
    EXPECT_TRUE(reply.up);
    EXPECT_GE(reply.rtt, kAddedDelay);
    latencies.push_back(Latency());
    // The status is read before the next request is due, so it holds this reply's latency.
    const double half_rtt_ms = std::chrono::duration<double, std::milli>(reply.rtt).count() / 2;
    EXPECT_NEAR(latencies.back(), half_rtt_ms, 0.01);
  }
  EXPECT_GE(*std::min_element(latencies.begin(), latencies.end()), 20.0f);
  EXPECT_LE(*std::min_element(latencies.begin(), latencies.end()), 22.0f);
}

TEST_F(OsLab, OneRequestOf24BytesEvery2sOnlyToTheController) {
  // Every IPv4 packet the node sends, as the controller's end sees it.
  std::unique_ptr<lab::Process> capture = StartIn(*node_, {"tshark",
                                                           "-i",
                                                           "wan0",
                                                           "-l",
                                                           "-n",
                                                           "-f",
                                                           std::string("ip src ") + kNodeAddr,
                                                           "-T",
                                                           "fields",
                                                           "-E",
                                                           "separator=,",
                                                           "-e",
                                                           "frame.time_epoch",
                                                           "-e",
                                                           "ip.dst",
                                                           "-e",
                                                           "ip.proto",
                                                           "-e",
                                                           "icmp.type",
                                                           "-e",
                                                           "ip.len",
                                                           "-e",
                                                           "icmp.seq"});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->AwaitLine("Capturing on").ok()) << capture->Output();
  const std::size_t first = capture->LineCount();
  StartComponent();
  // The capture's rows: six fields, the first the time; its own notes have none.
  auto is_packet = [](std::string_view line) {
    return std::count(line.begin(), line.end(), ',') == 5 && !line.empty() && line[0] >= '0' &&
           line[0] <= '9';
  };
  std::size_t from = first;
  for (int i = 0; i < 5; ++i) {
    auto line = capture->AwaitLine(is_packet, from);
    ASSERT_TRUE(line.ok()) << capture->Output();
    from = line->second + 1;
  }
  std::vector<double> times;
  std::set<std::string> seqs;
  for (const std::string& line : capture->Lines()) {
    if (!is_packet(line)) continue;
    SCOPED_TRACE(line);
    const std::vector<std::string> f = [&] {
      std::vector<std::string> fields;
      std::size_t at = 0;
      for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1) {
        fields.push_back(line.substr(at, comma - at));
      }
      fields.push_back(line.substr(at));
      return fields;
    }();
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], kControllerAddr);
    EXPECT_EQ(f[2], "1");   // ICMP
    EXPECT_EQ(f[3], "8");   // echo request
    EXPECT_EQ(f[4], "52");  // IPv4 and ICMP headers and 24 bytes of payload
    EXPECT_TRUE(seqs.insert(f[5]).second) << "sequence number sent twice";
    times.push_back(std::stod(f[0]));
  }
  ASSERT_GE(times.size(), 5u);
  // No burst and no pause: each request follows the one before after the interval (the delay
  // holds every packet alike, so the gaps stay).
  for (std::size_t i = 1; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(times[i] - times[i - 1], 1.9);
    EXPECT_LE(times[i] - times[i - 1], 3.0);
  }
}

TEST_F(OsLab, AParallelPingsRepliesAreNotCounted) {
  std::unique_ptr<lab::Process> ping =
      StartIn(*node_, {"ping", "-n", "-i", "0.2", "-s", "24", kControllerAddr});
  ASSERT_TRUE(ping);
  StartComponent();
  const std::optional<std::size_t> fifth = log_.AwaitNth(5, IsSent);
  ASSERT_TRUE(fifth) << "fewer than 5 requests";
  // The reply to the fifth request, if any, comes before the sixth request.
  const std::optional<std::size_t> sixth = log_.Await(IsSent, *fifth + 1);
  ASSERT_TRUE(sixth);
  std::set<std::uint16_t> sent;
  std::set<std::uint16_t> answered;
  std::size_t replies = 0;
  for (std::size_t i = 0; i < *sixth; ++i) {
    const CheckLine& line = log_.lines()[i];
    if (line.sent) {
      sent.insert(line.seq);
      continue;
    }
    ++replies;
    EXPECT_TRUE(sent.contains(line.seq)) << "reply to #" << line.seq << " before its request";
    EXPECT_TRUE(answered.insert(line.seq).second) << "#" << line.seq << " answered twice";
    EXPECT_GE(line.rtt, kAddedDelay);
  }
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_GE(replies, 1u);
  EXPECT_LE(replies, sent.size());
  // The other ping had its own replies in the meantime, on the same socket type.
  EXPECT_GE(ping->CountLines("bytes from"), 20u) << ping->Output();
}

TEST_F(OsLab, DroppedRepliesTurnTheLinkDownAtTheFirstRequest6sOn) {
  StartComponent();
  ASSERT_TRUE(log_.Await(IsReply)) << "no reply";
  // With replies 400 ms late, the requests at 2, 4 and 6 s after the last one answered are well
  // inside 6 s of its reply and the next one well past it.
  ASSERT_FALSE(delay_->Set(milliseconds(400)));
  const std::optional<std::size_t> slow =
      log_.Await([](const CheckLine& l) { return !l.sent && l.rtt >= milliseconds(400); });
  ASSERT_TRUE(slow) << "no slow reply";
  ASSERT_TRUE(controller_
                  ->Exec({"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "echo-reply",
                          "-j", "DROP"})
                  .ok());
  const std::optional<std::size_t> down =
      log_.Await([](const CheckLine& l) { return l.sent && !l.up; }, *slow);
  ASSERT_TRUE(down) << "the link never turned down";
  EXPECT_EQ(Latency(), 0);

  std::size_t last_reply = *slow;
  for (std::size_t i = *slow; i < *down; ++i) {
    if (!log_.lines()[i].sent) last_reply = i;
  }
  const base::Time replied = log_.lines()[last_reply].time;
  int ups = 0;
  for (std::size_t i = last_reply + 1; i <= *down; ++i) {
    const CheckLine& line = log_.lines()[i];
    SCOPED_TRACE(line.seq);
    ASSERT_TRUE(line.sent) << "a reply came through the drop";
    const base::Duration since = line.time.Sub(replied);
    if (since <= std::chrono::duration_cast<base::Duration>(kLinkDownAfter - kLogSlack)) {
      EXPECT_TRUE(line.up);
      ++ups;
    } else if (since > std::chrono::duration_cast<base::Duration>(kLinkDownAfter + kLogSlack)) {
      EXPECT_FALSE(line.up);
    }
  }
  EXPECT_EQ(ups, 3) << "the fourth request after the last answered one turns the link down";
  const std::optional<std::size_t> still_down = log_.Await(IsSent, *down + 1);
  ASSERT_TRUE(still_down);
  EXPECT_FALSE(log_.lines()[*still_down].up);

  // A single reply turns it up again.
  ASSERT_TRUE(controller_
                  ->Exec({"iptables", "-D", "OUTPUT", "-p", "icmp", "--icmp-type", "echo-reply",
                          "-j", "DROP"})
                  .ok());
  const std::optional<std::size_t> back = log_.Await(IsReply, *still_down);
  ASSERT_TRUE(back) << "no reply after the drop ended";
  EXPECT_TRUE(log_.lines()[*back].up);
  EXPECT_GT(Latency(), 200.0f);
}

TEST_F(OsLab, EveryReportHoldsTheAgentAndTheOsImageOnce) {
  FactoryList factories;
  ASSERT_FALSE(Register(factories));
  ASSERT_FALSE(upgrade::Register(factories));
  int agent_first = 0;
  base::Error ran = node_->Run([&] {
    std::unique_ptr<Registry> registry = NewRegistry(factories);
    ASSERT_FALSE(registry->SetupComponents(context_, base::MakeChan<std::string>(256),
                                           base::MakeChan<uplink::RPCAction>(16)));
    ASSERT_FALSE(registry->StartComponents());
    // The two components fill each report on their own loops, in either order.
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE(i);
      const msg::Report report = registry->GetReportFromAll();
      ASSERT_TRUE(report.software && report.software->images);
      std::vector<std::string> programs;
      for (const msg::Image& image : *report.software->images) programs.push_back(image.program);
      EXPECT_THAT(programs, ::testing::UnorderedElementsAre("agent", "os"));
      if (!programs.empty() && programs[0] == "agent") ++agent_first;
    }
    registry->StopComponents();
    registry->CleanupComponents();
  });
  ASSERT_FALSE(ran) << ran.Message();
  RecordProperty("agent_first", agent_first);
}

}  // namespace
}  // namespace cv::component::osinfo
