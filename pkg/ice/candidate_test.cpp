#include "pkg/ice/candidate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pkg/ice/candidate_testing.h"

namespace cv::ice {
namespace {

using testing::FakeLocalCandidate;

TEST(CandidateTest, TypesTextsAndPriorities) {
  struct Case {
    CandidateType type;
    std::string_view text;
    std::uint32_t priority;
  };
  const Case cases[] = {
      {kCandidateTypeHost, "host", 2130706431},
      {kCandidateTypeServerReflexive, "srflx", 1694498815},
      {kCandidateTypePeerReflexive, "prflx", 1862270975},
      {kCandidateTypeRelay, "relay", 16777215},
      {0, "unknown", 16777215},
      {9, "unknown", 16777215},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.type});
    CandidateImpl candidate({.type = c.type,
                             .interface_name = {},
                             .endpoint = base::MustParseAddrPort("192.0.2.1:1"),
                             .foundation_override = {},
                             .priority_override = 0});
    EXPECT_EQ(CandidateTypeString(c.type), c.text);
    EXPECT_EQ(candidate.Priority(), c.priority);
    EXPECT_EQ(candidate.PriorityAsType(kCandidateTypePeerReflexive), 1862270975u);
  }
}

TEST(CandidateTest, FoundationHashesTypeAndRelatedEndpointNotThePublicAddress) {
  auto host = FakeLocalCandidate::Make(kCandidateTypeHost, "192.0.2.10:40000");
  auto srflx = FakeLocalCandidate::Make(kCandidateTypeServerReflexive, "198.51.100.1:5000", host);
  // CRC-32 (IEEE) of "host192.0.2.10:40000udp" and "srflx192.0.2.10:40000udp".
  EXPECT_EQ(host->Foundation(), "327114244");
  EXPECT_EQ(srflx->Foundation(), "2878379728");
  srflx->SetEndpoint(base::MustParseAddrPort("203.0.113.9:6000"));
  EXPECT_EQ(srflx->Foundation(), "2878379728");
  EXPECT_EQ(srflx->RelatedEndpoint().String(), "192.0.2.10:40000");
  EXPECT_EQ(srflx->String(), "srflx 203.0.113.9:6000");
}

TEST(CandidateTest, RemoteCandidateKeepsGivenFoundationAndPriority) {
  CandidateImpl signaled({.type = kCandidateTypeHost,
                          .interface_name = {},
                          .endpoint = base::MustParseAddrPort("[2001:db8::1]:7"),
                          .foundation_override = "42",
                          .priority_override = 77});
  EXPECT_EQ(signaled.Foundation(), "42");
  EXPECT_EQ(signaled.Priority(), 77u);
  EXPECT_EQ(signaled.PriorityAsType(kCandidateTypeHost), 77u);
  EXPECT_EQ(signaled.Base(), nullptr);
  EXPECT_EQ(signaled.RelatedEndpoint().String(), "[2001:db8::1]:7");

  CandidateImpl prflx({.type = kCandidateTypePeerReflexive,
                       .interface_name = {},
                       .endpoint = base::MustParseAddrPort("192.0.2.1:9"),
                       .foundation_override = {},
                       .priority_override = 0});
  EXPECT_EQ(prflx.Priority(), 1862270975u);
  EXPECT_FALSE(prflx.Foundation().empty());
}

TEST(CandidateTest, ServerReflexiveOnTheHostAddressIsRedundantNotTheOtherWay) {
  auto host = FakeLocalCandidate::Make(kCandidateTypeHost, "192.0.2.10:40000");
  auto srflx = FakeLocalCandidate::Make(kCandidateTypeServerReflexive, "192.0.2.10:40000", host);
  EXPECT_TRUE(srflx->IsRedundant(*host));
  EXPECT_FALSE(host->IsRedundant(*srflx));
  srflx->SetEndpoint(base::MustParseAddrPort("198.51.100.1:40000"));
  EXPECT_FALSE(srflx->IsRedundant(*host));

  // A remote candidate has no base, so it never matches a local one.
  CandidateImpl remote({.type = kCandidateTypeHost,
                        .interface_name = {},
                        .endpoint = base::MustParseAddrPort("192.0.2.10:40000"),
                        .foundation_override = {},
                        .priority_override = 0});
  EXPECT_FALSE(remote.IsRedundant(*host));
  EXPECT_TRUE(host->Equal(remote));  // type and endpoints only
  EXPECT_TRUE(host->Equal(*host));
}

TEST(CandidateTest, SortingPutsHostThenPeerReflexiveThenServerReflexive) {
  auto host = FakeLocalCandidate::Make(kCandidateTypeHost, "192.0.2.10:1");
  auto srflx = FakeLocalCandidate::Make(kCandidateTypeServerReflexive, "198.51.100.1:2", host);
  auto prflx = FakeLocalCandidate::Make(kCandidateTypePeerReflexive, "198.51.100.2:3", host);
  std::vector<std::shared_ptr<Candidate>> order{srflx, prflx, host};
  do {
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return CompareCandidates(*a, *b) < 0; });
    EXPECT_EQ(sorted[0], host);
    EXPECT_EQ(sorted[1], prflx);
    EXPECT_EQ(sorted[2], srflx);
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(CompareLocalCandidates(*host, *host), 0);
}

}  // namespace
}  // namespace cv::ice
