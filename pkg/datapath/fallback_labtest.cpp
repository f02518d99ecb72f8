// Which errors of real sends let a batch fall back to the relay: an unreachable route does, a
// datagram too large for UDP does not.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pkg/datapath/peer_conn.h"
#include "pkg/ice/candidate_host.h"
#include "tests/lab/netns.h"

namespace cv::datapath {
namespace {

TEST(FallbackLabTest, UnreachableFallsBackAndTooLargeDoesNot) {
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = lab::Netns::Create("fallback");
  ASSERT_TRUE(ns.ok());
  ASSERT_FALSE((*ns)->IpBatch({"link set lo up", "route add unreachable 192.0.2.0/24"}));
  std::shared_ptr<ice::CandidateLocalHost> host;
  ASSERT_FALSE((*ns)->Run([&] {
    auto made = ice::CandidateLocalHost::New({.interface_name = "",
                                              .address = base::MustParseAddrPort("127.0.0.1:0"),
                                              .stun_server_urls = {},
                                              .tunnel_mtu = 1280,
                                              .timing = std::nullopt,
                                              .logger = logging::NoLogger(),
                                              .observer = {},
                                              .runtime = {}});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    host = *made;
  }));
  ASSERT_TRUE(host);

  const std::vector<std::uint8_t> small(100, 1);
  const std::vector<std::span<const std::uint8_t>> batch(4, small);
  auto [none_sent, unreachable] =
      host->WriteBatchTo(batch, base::MustParseAddrPort("192.0.2.1:51820"));
  EXPECT_EQ(none_sent, 0u);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable.Message(), "sendmmsg: no route to host");
  EXPECT_TRUE(IsDirectRelayFallbackError(unreachable));

  const std::vector<std::uint8_t> huge(70000, 1);
  const std::vector<std::span<const std::uint8_t>> too_large(1, huge);
  auto [sent, too_long] = host->WriteBatchTo(too_large, host->Endpoint());
  EXPECT_EQ(sent, 0u);
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long.Message(), "sendmmsg: message too long");
  EXPECT_FALSE(IsDirectRelayFallbackError(too_long));
  EXPECT_FALSE(host->Close());
}

}  // namespace
}  // namespace cv::datapath
