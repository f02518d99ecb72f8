#include "pkg/networkinventory/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace cv::networkinventory {
namespace {

TEST(ErrorTest, ReadsAsMessageThenCauseThenCode) {
  const base::Error cause = base::Error::New("dial failed");
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"code only", NewError(std::string(kErrorCodeTargetNotFound), false), "target_not_found"},
      {"cause", NewError(std::string(kErrorCodeTimeout), true, "", cause), "dial failed"},
      {"message wins", NewError(std::string(kErrorCodeInternal), true, "scan broke", cause),
       "scan broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }

  base::Error wrapped = base::Wrap(cases[1].err, "querying node N2");
  EXPECT_EQ(wrapped.Message(), "querying node N2: dial failed");
  EXPECT_TRUE(wrapped.Is(cause));  // the inventory error unwraps to its cause
  const Error* typed = wrapped.As<Error>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->code(), kErrorCodeTimeout);
  EXPECT_TRUE(typed->retryable());
}

TEST(ErrorTest, JSONCarriesOnlyCodeAndRetryable) {
  Error error(std::string(kErrorCodeThrottled), true, "slow down", base::Error::New("secret"));
  EXPECT_EQ(base::Json(error).dump(), R"({"code":"throttled","retryable":true})");

  base::Result<base::Json> parsed = base::Parse(R"({"code":"forbidden","retryable":false,"x":1})");
  ASSERT_TRUE(parsed.ok());
  base::Result<Error> decoded = base::Decode<Error>(*parsed);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->code(), kErrorCodeForbidden);
  EXPECT_FALSE(decoded->retryable());
  EXPECT_TRUE(decoded->message().empty());

  base::Result<base::Json> bad = base::Parse(R"({"code":5})");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(base::Decode<Error>(*bad).ok());
}

}  // namespace
}  // namespace cv::networkinventory
