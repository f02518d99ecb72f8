#include "pkg/profiles/profshared/profile_id.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/utils/random.h"

namespace cv::profshared {
namespace {

TEST(ProfileIDTest, OnlyTheCanonicalFormOfSixteenBytesIsValid) {
  struct Case {
    std::string name;
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"random id", utils::RandomOpaque(16), true},
      {"all zero", "AAAAAAAAAAAAAAAAAAAAAA", true},
      {"spare bits set", "AAAAAAAAAAAAAAAAAAAAAB", false},
      {"climbs out", "../../../../canary", false},
      {"22 characters with a slash", "AAAAAAAAAAAAAAAAAAAA/A", false},
      {"standard alphabet", "AAAAAAAAAAAAAAAAAAA+AA", false},
      {"padded", "AAAAAAAAAAAAAAAAAAAAAA==", false},
      {"too short", "AAAAAAAAAAAAAAAAAAAAA", false},
      {"too long", "AAAAAAAAAAAAAAAAAAAAAAA", false},
      {"empty", "", false},
      {"dot", ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateProfileID(c.id);
    EXPECT_EQ(err.ok(), c.valid) << err.Message();
  }
  EXPECT_EQ(ValidateProfileID("../x").Message(), "invalid profile id \"../x\"");
}

}  // namespace
}  // namespace cv::profshared
