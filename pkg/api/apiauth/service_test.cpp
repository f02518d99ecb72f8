#include "pkg/api/apiauth/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/manual_clock.h"

namespace cv::apiauth {
namespace {

using std::chrono::seconds;

constexpr char kOrigin[] = "https://localhost:5180";

class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<Service> service_ =
      Service::NewService(clock_, [](const std::string& secret) -> base::Result<std::string> {
        if (secret == "secret-a") return std::string("1001");
        if (secret == "secret-b") return std::string("1002");
        return base::Error::New("secret not found");
      });

  IssuedTokens SignIn(const std::string& secret = "secret-a", const std::string& peer = "1001") {
    base::Result<IssuedBootCode> code = service_->IssueBootCode(kOrigin, secret, peer);
    EXPECT_TRUE(code.ok()) << code.error().Message();
    base::Result<IssuedTokens> tokens = service_->RedeemBootCode(code->code, kOrigin, peer);
    EXPECT_TRUE(tokens.ok()) << tokens.error().Message();
    return *tokens;
  }
};

TEST_F(ServiceTest, BootCodesBelongToTheSecretsOwnerAndOneAttempt) {
  struct Case {
    std::string name, origin, secret, peer;
    base::Error want;
  };
  for (const Case& c : std::vector<Case>{
           {"blank origin", "  ", "secret-a", "1001", ErrMissingOrigin},
           {"unknown secret", kOrigin, "nope", "1001", ErrInvalidSecret},
           {"another user's secret", kOrigin, "secret-a", "1002", ErrInvalidSecret},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_->IssueBootCode(c.origin, c.secret, c.peer).error(), c.want);
  }
  EXPECT_EQ(service_->BootCodeCount(), 0u);

  base::Result<IssuedBootCode> code =
      service_->IssueBootCode(" https://localhost:5180 ", "secret-a", "1001");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->code.size(), 32u);
  EXPECT_EQ(code->expires_in, seconds(300));
  // Another origin uses the code up.
  EXPECT_EQ(service_->RedeemBootCode(code->code, "https://127.0.0.1:5180", "1001").error(),
            ErrInvalidOrigin);
  EXPECT_EQ(service_->RedeemBootCode(code->code, kOrigin, "1001").error(), ErrInvalidCode);

  // Only the secret's owner redeems; an expired code is refused.
  code = service_->IssueBootCode(kOrigin, "secret-a", "1001");
  EXPECT_EQ(service_->RedeemBootCode(code->code, kOrigin, "1002").error(), ErrInvalidCode);
  code = service_->IssueBootCode(kOrigin, "secret-a", "1001");
  clock_->Advance(seconds(301));
  EXPECT_EQ(service_->RedeemBootCode(code->code, kOrigin, "1001").error(), ErrInvalidCode);
}

TEST_F(ServiceTest, TokensExpireRotateAndLogOutByGrant) {
  IssuedTokens first = SignIn();
  EXPECT_EQ(first.access_token.size(), 43u);
  EXPECT_EQ(first.expires_in, seconds(600));
  EXPECT_EQ(*service_->Validate(first.access_token, kOrigin), "1001");
  EXPECT_EQ(service_->Validate(first.access_token, "https://127.0.0.1:5180").error(),
            ErrInvalidOrigin);
  EXPECT_EQ(service_->Validate(first.refresh_token, kOrigin).error(), ErrInvalidToken);

  clock_->Advance(seconds(300));
  base::Result<IssuedTokens> second = service_->Refresh(first.refresh_token);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(service_->Refresh(first.refresh_token).error(), ErrInvalidToken);
  EXPECT_EQ(*service_->Validate(first.access_token, kOrigin), "1001");  // until its own expiry
  clock_->Advance(seconds(301));
  EXPECT_EQ(service_->Validate(first.access_token, kOrigin).error(), ErrInvalidToken);
  EXPECT_EQ(*service_->Validate(second->access_token, kOrigin), "1001");

  // Logging out with any access token of the grant ends the grant; other grants stay.
  IssuedTokens other = SignIn("secret-b", "1002");
  base::Result<IssuedTokens> third = service_->Refresh(second->refresh_token);
  ASSERT_TRUE(third.ok());
  service_->Logout(second->access_token);
  EXPECT_EQ(service_->Validate(third->access_token, kOrigin).error(), ErrInvalidToken);
  EXPECT_EQ(service_->Refresh(third->refresh_token).error(), ErrInvalidToken);
  EXPECT_EQ(*service_->Validate(other.access_token, kOrigin), "1002");
  // A refresh token or an unknown text changes nothing.
  service_->Logout(other.refresh_token);
  service_->Logout("never issued");
  EXPECT_EQ(*service_->Validate(other.access_token, kOrigin), "1002");
}

TEST_F(ServiceTest, CollectorSweepsEveryMinute) {
  IssuedTokens tokens = SignIn();
  ASSERT_TRUE(service_->IssueBootCode(kOrigin, "secret-a", "1001").ok());
  EXPECT_EQ(service_->AccessTokenCount(), 1u);
  EXPECT_EQ(service_->BootCodeCount(), 1u);
  clock_->Advance(seconds(360));  // code expired at 300, swept at 360
  EXPECT_EQ(service_->BootCodeCount(), 0u);
  EXPECT_EQ(service_->AccessTokenCount(), 1u);
  clock_->Advance(seconds(300));  // access token expired at 600, swept at 660
  EXPECT_EQ(service_->AccessTokenCount(), 0u);
  EXPECT_EQ(service_->RefreshTokenCount(), 1u);
  ASSERT_TRUE(service_->Refresh(tokens.refresh_token).ok());
  clock_->Advance(std::chrono::hours(9));
  EXPECT_EQ(service_->AccessTokenCount(), 0u);
  EXPECT_EQ(service_->RefreshTokenCount(), 0u);
}

}  // namespace
}  // namespace cv::apiauth
