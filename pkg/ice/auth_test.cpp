#include "pkg/ice/auth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>

#include "pkg/stun/attributes.h"

namespace cv::ice {
namespace {

constexpr auto kControlling = ICEAgentRole::kControlling;
constexpr auto kControlled = ICEAgentRole::kControlled;

TEST(AuthConfigTest, RoleConflictTable) {
  struct Case {
    ICEAgentRole local;
    std::uint64_t tie_breaker;  // local
    ICEAgentRole requester;
    std::uint64_t requester_tie_breaker;
    bool conflict;
    bool switched;
    ICEAgentRole role_after;
    std::uint64_t peer_after;  // recorded peer tie-breaker; 77 = unchanged
  };
  const Case cases[] = {
      {kControlled, 10, kControlled, 9, false, true, kControlling, 9},
      {kControlled, 10, kControlled, 10, true, false, kControlled, 77},
      {kControlled, 10, kControlled, 11, true, false, kControlled, 77},
      {kControlling, 10, kControlling, 9, true, false, kControlling, 77},
      {kControlling, 10, kControlling, 10, false, true, kControlled, 10},
      {kControlling, 10, kControlling, 11, false, true, kControlled, 11},
      {kControlling, 10, kControlled, 3, false, false, kControlling, 3},
      {kControlled, 10, kControlling, 30, false, false, kControlled, 30},
      // Unsigned comparison.
      {kControlled, UINT64_MAX, kControlled, 1, false, true, kControlling, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << ICEAgentRoleString(c.local) << " " << c.tie_breaker << " <- "
                 << ICEAgentRoleString(c.requester) << " " << c.requester_tie_breaker);
    AuthConfig auth;
    auth.local_role = c.local;
    auth.local_tie_breaker = c.tie_breaker;
    auth.peer_tie_breaker = 77;
    auth.EnsureRoleState();
    const AuthConfig copy = auth;  // shares the role state
    const RoleConflictResult r = copy.ResolveRoleConflict(c.requester, c.requester_tie_breaker);
    EXPECT_EQ(r.conflict, c.conflict);
    EXPECT_EQ(r.switched, c.switched);
    EXPECT_EQ(auth.LocalRoleValue(), c.role_after);
    EXPECT_EQ(auth.IsControlling(), c.role_after == kControlling);
    EXPECT_EQ(auth.PeerTieBreakerValue(), c.peer_after);
    EXPECT_EQ(auth.LocalTieBreakerValue(), c.tie_breaker);
    EXPECT_EQ(auth.local_role, c.local);  // the start value stays
  }
}

// The rule reads and switches in one step: of two checks resolved at once by copies of one
// config, exactly one switches the role.
TEST(AuthConfigTest, ConcurrentChecksSwitchOnce) {
  for (int i = 0; i < 200; ++i) {
    AuthConfig auth;
    auth.local_tie_breaker = 10;
    auth.EnsureRoleState();
    RoleConflictResult a, b;
    std::thread ta([&, copy = auth] { a = copy.ResolveRoleConflict(kControlled, 9); });
    std::thread tb([&, copy = auth] { b = copy.ResolveRoleConflict(kControlled, 8); });
    ta.join();
    tb.join();
    ASSERT_EQ(int{a.switched} + int{b.switched}, 1);
    EXPECT_FALSE(a.conflict || b.conflict);
    EXPECT_EQ(auth.LocalRoleValue(), kControlling);
  }
}

TEST(AuthConfigTest, AccessorsWithoutRoleStateReadTheFields) {
  AuthConfig auth;
  auth.local_role = kControlling;
  auth.local_tie_breaker = 5;
  auth.peer_tie_breaker = 6;
  auth.SetLocalRole(kControlled);
  auth.SetTieBreakers(1, 2);
  EXPECT_EQ(auth.LocalRoleValue(), kControlling);
  EXPECT_EQ(auth.LocalTieBreakerValue(), 5u);
  EXPECT_EQ(auth.PeerTieBreakerValue(), 6u);
  auth.EnsureRoleState();
  auth.SetTieBreakers(1, 2);
  auth.SetLocalRole(kControlled);
  EXPECT_EQ(auth.LocalRoleValue(), kControlled);
  EXPECT_EQ(auth.LocalTieBreakerValue(), 1u);
  EXPECT_EQ(auth.PeerTieBreakerValue(), 2u);
}

stun::Message RequestWith(std::optional<std::uint64_t> controlling,
                          std::optional<std::uint64_t> controlled, bool use_candidate,
                          bool short_controlling = false) {
  stun::Message m = stun::Message::New(stun::kBindingRequest).value();
  if (controlling) {
    EXPECT_FALSE(stun::ICEControllingAttr{*controlling}.AddTo(m));
  }
  if (controlled) {
    EXPECT_FALSE(stun::ICEControlledAttr{*controlled}.AddTo(m));
  }
  if (short_controlling) {
    const std::uint8_t four[4] = {0, 0, 0, 1};
    EXPECT_FALSE(m.Add(stun::kAttrICEControlling, four));
  }
  if (use_candidate) {
    EXPECT_FALSE(stun::UseCandidateAttr{}.AddTo(m));
  }
  return m;
}

TEST(ParseICERequestRoleTest, Table) {
  struct Case {
    stun::Message request;
    std::string_view error;
    ICEAgentRole role;
    std::uint64_t tie_breaker;
    bool use_candidate;
  };
  const Case cases[] = {
      {RequestWith(7, std::nullopt, false), "", kControlling, 7, false},
      {RequestWith(std::nullopt, 8, true), "", kControlled, 8, true},
      {RequestWith(1, 2, false), "invalid ICE role attributes: both controlling and controlled",
       kControlled, 0, false},
      {RequestWith(std::nullopt, std::nullopt, true), "missing ICE role attribute", kControlled, 0,
       false},
      // A 4-byte ICE-CONTROLLING counts as absent.
      {RequestWith(std::nullopt, std::nullopt, false, true), "missing ICE role attribute",
       kControlled, 0, false},
      {RequestWith(std::nullopt, 9, false, true), "", kControlled, 9, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    auto r = ParseICERequestRole(c.request);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value().role, c.role);
    EXPECT_EQ(r.value().tie_breaker, c.tie_breaker);
    EXPECT_EQ(r.value().use_candidate, c.use_candidate);
  }
}

TEST(BuildRoleConflictResponseTest, ErrorResponseSignedWithTheKey) {
  const stun::Message request = RequestWith(1, std::nullopt, false);
  auto r = BuildRoleConflictResponse(request, "local-pass");
  ASSERT_TRUE(r.ok());
  auto decoded = stun::Message::Decode(r.value().Raw());
  ASSERT_TRUE(decoded.ok());
  const stun::Message& m = decoded.value();
  EXPECT_EQ(m.Type(), stun::kBindingError);
  EXPECT_EQ(m.ID(), request.ID());
  stun::ErrorCodeAttr code;
  ASSERT_FALSE(code.GetFrom(m));
  EXPECT_EQ(code.code, 487);
  EXPECT_EQ(code.reason, stun::ErrorReason(487));
  EXPECT_FALSE(m.CheckMessageIntegrity("local-pass"));
  EXPECT_TRUE(m.CheckMessageIntegrity("other"));
  EXPECT_FALSE(m.CheckFingerprint());
}

}  // namespace
}  // namespace cv::ice
