// A host candidate behind a masquerading router learns its public endpoint from coturn, and a
// new mapping after the router's state is flushed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"
#include "pkg/ice/candidate_host.h"
#include "pkg/ice/capture_lab_testing.h"
#include "pkg/stun/binding.h"
#include "tests/lab/coturn.h"
#include "tests/lab/netns.h"

namespace cv::ice {
namespace {

using testing::Capture;

using namespace std::chrono_literals;

// node eth1 10.8.0.2/24 <-> router n0 10.8.0.1/24 | router w0 203.0.113.1/24 <-> wan w0p
// 203.0.113.2/24 (coturn). The router masquerades what leaves on w0.
struct NatLab {
  std::unique_ptr<lab::Netns> node, router, wan;
  std::unique_ptr<lab::Coturn> coturn;

  base::Error Build() {
    CV_ASSIGN_OR_RETURN(node, lab::Netns::Create("srflx-node"));
    CV_ASSIGN_OR_RETURN(router, lab::Netns::Create("srflx-router"));
    CV_ASSIGN_OR_RETURN(wan, lab::Netns::Create("srflx-wan"));
    CV_RETURN_IF_ERROR(node->AddVeth("eth1", *router, "n0"));
    CV_RETURN_IF_ERROR(router->AddVeth("w0", *wan, "w0p"));
    CV_RETURN_IF_ERROR(node->IpBatch(
        {"addr add 10.8.0.2/24 dev eth1", "link set lo up", "route add default via 10.8.0.1"}));
    CV_RETURN_IF_ERROR(router->IpBatch(
        {"addr add 10.8.0.1/24 dev n0", "addr add 203.0.113.1/24 dev w0", "link set lo up"}));
    CV_RETURN_IF_ERROR(wan->IpBatch({"addr add 203.0.113.2/24 dev w0p", "link set lo up"}));
    CV_RETURN_IF_ERROR(router->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).error());
    CV_RETURN_IF_ERROR(Masquerade(""));
    CV_ASSIGN_OR_RETURN(coturn, lab::Coturn::Start(*wan, "203.0.113.2"));
    return {};
  }
  // Replaces the router's NAT rules; flags: "" or "random".
  base::Error Masquerade(const std::string& flags) {
    router->Exec({"nft", "delete", "table", "ip", "cvnat"})
        .error()
        .IgnoreError();  // absent at first
    CV_RETURN_IF_ERROR(router->Exec({"nft", "add", "table", "ip", "cvnat"}).error());
    CV_RETURN_IF_ERROR(router
                           ->Exec({"nft", "add", "chain", "ip", "cvnat", "post",
                                   "{ type nat hook postrouting priority 100 ; }"})
                           .error());
    std::vector<std::string> rule{"nft",  "add",     "rule", "ip",        "cvnat",
                                  "post", "oifname", "w0",   "masquerade"};
    if (!flags.empty()) rule.push_back(flags);
    return router->Exec(rule).error();
  }
  // The public endpoint conntrack shows for the node's flow to coturn from port.
  std::string Mapping(std::uint16_t port) {
    auto out = router->Exec({"conntrack", "-L", "-p", "udp"});
    if (!out.ok()) return "";
    const std::regex line(
        "src=10\\.8\\.0\\.2 dst=203\\.0\\.113\\.2 sport=" + std::to_string(port) +
        " dport=3478 .*src=203\\.0\\.113\\.2 dst=([0-9.]+) sport=3478 dport=([0-9]+)");
    std::smatch m;
    std::istringstream lines(*out);
    for (std::string s; std::getline(lines, s);) {
      if (std::regex_search(s, m, line)) return m[1].str() + ":" + m[2].str();
    }
    return "";
  }
};

struct Notices {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // "+endpoint" or "-endpoint"

  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return lines.size() >= n; });
  }
};

TEST(SrflxLabTest, PublicEndpointIsTheRoutersMappingAndFollowsARemap) {
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NatLab lab;
  ASSERT_FALSE(lab.Build());

  Notices notices;
  stun::Timing timing = stun::DefaultTiming;
  timing.refresh_interval = 2s;  // refreshes within 1 to 2 s
  std::shared_ptr<CandidateLocalHost> host;
  ASSERT_FALSE(lab.node->Run([&] {
    auto made = CandidateLocalHost::New(
        {.interface_name = "eth1",
         .address = base::MustParseAddrPort("10.8.0.2:0"),
         .stun_server_urls = {"stun:203.0.113.2:3478"},
         .tunnel_mtu = 1280,
         .timing = timing,
         .logger = std::nullopt,
         .observer =
             [&notices](const CandidateLocalPtr&, const CandidateLocalPtr& added,
                        const CandidateLocalPtr& removed) {
               std::lock_guard lock(notices.mu);
               notices.lines.push_back((added ? "+" : "-") +
                                       (added ? added : removed)->Endpoint().String());
               notices.cv.notify_all();
             },
         .runtime = {}});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    host = *made;
  }));
  ASSERT_TRUE(host);
  const std::uint16_t port = host->Endpoint().Port();
  host->Open();
  ASSERT_TRUE(notices.WaitFor(1));
  const std::string first = notices.lines[0];
  EXPECT_EQ(first, "+" + lab.Mapping(port));
  EXPECT_EQ(host->Candidates().size(), 2u);

  // Random ports and no state: the next refresh finds a new mapping.
  ASSERT_FALSE(lab.Masquerade("random"));
  ASSERT_FALSE(lab.router->Exec({"conntrack", "-F"}).error());
  ASSERT_TRUE(notices.WaitFor(3));
  EXPECT_EQ(notices.lines[1].substr(1), notices.lines[2].substr(1));
  EXPECT_EQ(notices.lines[1][0], '-');
  EXPECT_EQ(notices.lines[2], "+" + lab.Mapping(port));
  EXPECT_NE(notices.lines[2], first);
  EXPECT_FALSE(host->Close());
}

TEST(SrflxLabTest, StoppedServerEndsTheBindingAfterItsRetransmissions) {
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NatLab lab;
  ASSERT_FALSE(lab.Build());
  ASSERT_FALSE(lab.coturn->Stop());
  Capture capture(*lab.wan, "w0p", "udp dst port 3478");
  ASSERT_TRUE(capture.Running());

  std::shared_ptr<CandidateLocalHost> host;
  ASSERT_FALSE(lab.node->Run([&] {
    auto made = CandidateLocalHost::New({.interface_name = "eth1",
                                         .address = base::MustParseAddrPort("10.8.0.2:0"),
                                         .stun_server_urls = {},
                                         .tunnel_mtu = 1280,
                                         .timing = std::nullopt,
                                         .logger = std::nullopt,
                                         .observer = {},
                                         .runtime = {}});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    host = *made;
  }));
  ASSERT_TRUE(host);
  host->Open();

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> result;
  stun::BindingConfig config;
  config.server_addr = base::MustParseAddrPort("203.0.113.2:3478");
  config.writer = host;
  config.result_handler = [&](const stun::BindingRes& res) {
    std::lock_guard lock(mu);
    result = res.err ? res.err.Message() : "no error";
    cv.notify_all();
  };
  auto binding = stun::SendBinding(std::move(config));
  ASSERT_TRUE(binding.ok()) << binding.error().Message();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return result.has_value(); }));
  }
  EXPECT_EQ(*result, "no STUN response received");
  (*binding)->Cancel();
  EXPECT_FALSE(host->Close());

  // The deadline falls after the 4th to 7th jittered retransmission: each request is on the
  // wire with its own transaction ID, its counter Req 1..n, counter then FINGERPRINT.
  const std::vector<std::string> requests =
      capture.Packets("stun.type == 0x0001", {"stun.id", "stun.att.type", "stun.value"});
  ASSERT_GE(requests.size(), 4u) << fmt::format("{}", fmt::join(requests, "\n"));
  ASSERT_LE(requests.size(), 7u) << fmt::format("{}", fmt::join(requests, "\n"));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::istringstream fields(requests[i]);
    std::string id, types, values;
    std::getline(fields, id, '\t');
    std::getline(fields, types, '\t');
    std::getline(fields, values, '\t');
    ids.insert(id);
    EXPECT_EQ(types, "0x8025,0x8028") << requests[i];
    EXPECT_EQ(values, fmt::format("0000{:02x}00", i + 1)) << requests[i];
  }
  EXPECT_EQ(ids.size(), requests.size());
}

}  // namespace
}  // namespace cv::ice
