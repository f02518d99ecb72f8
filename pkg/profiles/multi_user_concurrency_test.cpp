// Both users at once: activations, listings, standby requests and registration events race;
// run under ThreadSanitizer to find unguarded state.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/multi_user_testing.h"

namespace cv::profiles {
namespace {

using testing::kSubjectA;
using testing::kSubjectB;

using MultiUserConcurrencyTest = testing::MultiUserTest;

TEST_F(MultiUserConcurrencyTest, BothUsersAtOnce) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string a1 = Join(kSubjectA, "Red");
  const std::string b1 = Join(kSubjectB, "Green");
  constexpr int kRounds = 20;
  auto user = [&](const std::string& subject, const std::string& id) {
    for (int i = 0; i < kRounds; ++i) {
      m.ActivateProfile(As(subject), id).error().IgnoreError();  // may lose to the other user
      m.ListProfiles(As(subject)).error().IgnoreError();         // only exercised
      base::Result<profshared::Profile> standby =
          m.GetStandbyProfile(As(subject), i % 2 ? "one.test" : "");
      if (standby.ok() && i % 5 == 0) {
        Fake(subject, standby->id)->SetRegistered(true, "Joined");
      }
      m.GetAgentInfo(As(subject)).error().IgnoreError();               // only exercised
      m.DeactivateProfile(As(subject), id, {}).error().IgnoreError();  // likewise
    }
  };
  {
    std::jthread a([&] { user(kSubjectA, a1); });
    std::jthread b([&] { user(kSubjectB, b1); });
  }
  // Every user still sees their first profile and at most one profile on the machine is up.
  for (const std::string& subject : {kSubjectA, kSubjectB}) {
    std::vector<std::string> names = ListNames(subject);
    EXPECT_NE(std::find(names.begin(), names.end(), subject == kSubjectA ? "Red" : "Green"),
              names.end());
  }
  EXPECT_FALSE(Fake(kSubjectA, a1)->IsUp() && Fake(kSubjectB, b1)->IsUp());
}

}  // namespace
}  // namespace cv::profiles
