#include <gtest/gtest.h>

#include <string>

#include "pkg/ice/signaling/core.h"

namespace cv::signaling {
namespace {

TEST(RefreshInterval, BothNodesOfAPairAgreeAndThePathPicksTheRange) {
  struct Case {
    std::string own;
    std::string peer;
  };
  const Case cases[] = {{"node-a", "node-b"}, {"n1", "node-22222"}, {"", "x"}, {"same", "same"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own + " " + c.peer);
    EXPECT_EQ(PeerHash(c.own, c.peer), PeerHash(c.peer, c.own));
    const base::Duration direct = RefreshInterval(c.own, c.peer, true, ice::kCandidateTypeHost);
    EXPECT_EQ(direct, RefreshInterval(c.peer, c.own, true, ice::kCandidateTypeHost));
    EXPECT_GE(direct, std::chrono::seconds(1800));
    EXPECT_LT(direct, std::chrono::seconds(2100));
    for (const auto& [up, type] :
         {std::pair{true, ice::kCandidateTypeRelay}, std::pair{false, ice::kCandidateTypeHost}}) {
      const base::Duration other = RefreshInterval(c.own, c.peer, up, type);
      EXPECT_GE(other, std::chrono::seconds(60));
      EXPECT_LT(other, std::chrono::seconds(75));
    }
  }
  // "ab" over "a": key "ab" with its first byte XOR 'a' -> {0, 'b'}: h = 0 * 31 + 98.
  EXPECT_EQ(PeerHash("ab", "a"), 98u);
  EXPECT_EQ(RefreshInterval("ab", "a", true, ice::kCandidateTypeHost), std::chrono::seconds(1898));
}

}  // namespace
}  // namespace cv::signaling
