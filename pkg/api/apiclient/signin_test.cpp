#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/errors.h"

namespace cv::apiclient {
namespace {

using testing::CannedServer;

class SignInTest : public testing::CannedServerTest {
 protected:
  static base::Json Tokens(const std::string& access, int expires_in, const std::string& refresh) {
    base::Json data = {{"accessToken", access}, {"expiresIn", expires_in}};
    if (!refresh.empty()) data["refreshToken"] = refresh;
    return CannedServer::Success(data);
  }

  // A client holding the tokens of a redeemed boot code, on the manual clock.
  std::unique_ptr<Client> SignedIn(int expires_in, base::Json refresh_answer) {
    server_->SetRules({{"/auth/bootstrap/token", Tokens("a1", expires_in, "r1")},
                       {"/auth/refresh", std::move(refresh_answer)},
                       {"*", CannedServer::Success(base::Json::object())}});
    std::unique_ptr<Client> client = server_->Connect(ClientOptions{clock_});
    if (client == nullptr) return nullptr;
    EXPECT_FALSE(client->RedeemBootCode(base::Background(), "  code-1\n"));
    server_->ClearRecord();
    return client;
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const base::Json& r : server_->Record()) out.push_back(r["target"]);
    return out;
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
};

TEST_F(SignInTest, RedeemBootCodeOnUnixSendsTheTrimmedCodeAndAnEmptyOrigin) {
  server_->SetRules({{"/auth/bootstrap/token", Tokens("a1", 600, "r1")}});
  std::unique_ptr<Client> client = server_->Connect(ClientOptions{clock_});
  ASSERT_NE(client, nullptr);
  server_->ClearRecord();
  EXPECT_EQ(client->RedeemBootCode(base::Background(), " \t").Message(), "boot code required");
  ASSERT_FALSE(client->RedeemBootCode(base::Background(), "  code-1\n"));
  std::vector<base::Json> record = server_->Record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(base::Json::parse(record[0]["body"].get<std::string>()),
            base::Json({{"bootCode", "code-1"}}));
  ASSERT_TRUE(record[0]["headers"].contains("origin"));
  EXPECT_EQ(record[0]["headers"]["origin"], "");
  EXPECT_FALSE(record[0]["headers"].contains("x-cva-token"));
}

TEST_F(SignInTest, TokensAreRefreshedWhenThirtySecondsOrLessRemain) {
  struct Case {
    std::string name;
    int expires_in;
    std::chrono::seconds advance;
    std::vector<std::string> want;
    std::string token;  // sent with the request
  };
  const std::vector<Case> cases = {
      {"31 s left", 61, std::chrono::seconds(30), {"/agent/info"}, "a1"},
      {"30 s left", 60, std::chrono::seconds(30), {"/auth/refresh", "/agent/info"}, "a2"},
      {"unknown expiry", 0, std::chrono::seconds(0), {"/auth/refresh", "/agent/info"}, "a2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Client> client = SignedIn(c.expires_in, Tokens("a2", 600, "r2"));
    ASSERT_NE(client, nullptr);
    clock_->Advance(c.advance);
    ASSERT_TRUE(client->GetAgentInfo(base::Background()).ok());
    EXPECT_EQ(Targets(), c.want);
    std::vector<base::Json> record = server_->Record();
    EXPECT_EQ(record.back()["headers"]["x-cva-token"], c.token);
    if (record.size() == 2) {
      EXPECT_EQ(base::Json::parse(record[0]["body"].get<std::string>()),
                base::Json({{"refreshToken", "r1"}}));
    }
  }
}

TEST_F(SignInTest, AnUnknownExpiryRefreshesBeforeEveryRequestKeepingTheRefreshToken) {
  // The refresh answers carry no refresh token: the first one stays in use.
  std::unique_ptr<Client> client = SignedIn(0, Tokens("a2", 0, ""));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->GetAgentInfo(base::Background()).ok());
  ASSERT_TRUE(client->GetAgentStats(base::Background()).ok());
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/auth/refresh", "/agent/info", "/auth/refresh",
                                                 "/agent/stats"}));
  for (const base::Json& r : server_->Record()) {
    if (r["target"] == "/auth/refresh") {
      EXPECT_EQ(base::Json::parse(r["body"].get<std::string>()),
                base::Json({{"refreshToken", "r1"}}));
    }
  }
}

TEST_F(SignInTest, AFailedRefreshSendsNothingAndKeepsThePair) {
  std::unique_ptr<Client> client =
      SignedIn(0, CannedServer::ErrorAnswer(401, "unauthorized", "invalid or expired token"));
  ASSERT_NE(client, nullptr);
  base::Result<runshared::RuntimeInfo> got = client->GetAgentInfo(base::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "refresh access token: unauthorized: invalid or expired token");
  EXPECT_TRUE(got.error().Is(api::ErrUnauthorized));
  EXPECT_EQ(Targets(), std::vector<std::string>{"/auth/refresh"});
}

// The agent replaces the refresh token on every refresh, so callers that find the token due
// together must share one refresh: a second one with the old token would fail.
TEST_F(SignInTest, ManyCallersOfADueTokenShareOneRefresh) {
  base::Json slow = Tokens("a2", 600, "r2");
  slow["stall"] = 0.3;
  std::unique_ptr<Client> client = SignedIn(0, slow);
  ASSERT_NE(client, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      base::Result<runshared::RuntimeInfo> got = client->GetAgentInfo(base::Background());
      if (!got.ok()) {
        ++failures;
        ADD_FAILURE() << got.error().Message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_->Count("/auth/refresh"), 1);
  EXPECT_EQ(server_->Count("/agent/info"), 20);
}

TEST_F(SignInTest, CloseSignsOutOnlyWithAnAccessToken) {
  server_->SetRules({});
  std::unique_ptr<Client> unsigned_client = server_->Connect();
  ASSERT_NE(unsigned_client, nullptr);
  server_->ClearRecord();
  unsigned_client->Close();
  EXPECT_TRUE(server_->Record().empty());

  base::Json stalled = {{"status", 204}, {"stall", 3}};
  std::unique_ptr<Client> client = SignedIn(600, Tokens("a2", 600, "r2"));
  ASSERT_NE(client, nullptr);
  server_->SetRules({{"/auth/logout", stalled}});
  client->Close();  // gives up on the stalled agent after its own short limit
  EXPECT_EQ(Targets(), std::vector<std::string>{"/auth/logout"});
  EXPECT_EQ(server_->Record()[0]["headers"]["x-cva-token"], "a1");
}

TEST_F(SignInTest, CreateBootstrapURLWithoutOriginTouchesNoSecret) {
  cryptography::testing::TempDir home;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  server_->ClearRecord();
  base::Result<std::string> url = client->CreateBootstrapURL(base::Background(), "", "/x");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Message(), "origin required");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_TRUE(server_->Record().empty());
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace cv::apiclient
