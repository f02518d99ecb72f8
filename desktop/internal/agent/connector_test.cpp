#include "desktop/internal/agent/connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/manual_clock.h"
#include "desktop/internal/agent/agent_stub_testing.h"

namespace cv::agent {
namespace {

using testing::AgentStub;

// HOME points at the stub's folder for the user's bootstrap secret.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::unique_ptr<Connector> Connected(const AgentStub& stub, const std::string& scheme) {
    ::setenv("HOME", stub.Home().c_str(), 1);
    auto c = std::make_unique<Connector>(stub.ConfigDir());
    base::Error err = c->Connect(base::Background(), {stub.URL(scheme)});
    EXPECT_FALSE(err) << err.Message();
    return c;
  }
  std::optional<std::string> saved_home_;
};

// Runs Connect on a thread of its own while the test moves the manual clock through the waits.
struct ConnectRun {
  ConnectRun(Connector& c, base::Context ctx, std::vector<std::string> candidates)
      : thread([&c, ctx, candidates, this] { err = c.Connect(ctx, candidates); }) {}
  std::jthread thread;
  base::Error err;
};

// Runs Connect over candidates that never answer, moving the clock through its four waits.
base::Error ConnectInVain(Connector& c, const std::shared_ptr<base::ManualClock>& clock,
                          std::vector<std::string> candidates) {
  ConnectRun run(c, base::Background(), std::move(candidates));
  for (int wait = 0; wait < 4; ++wait) {
    clock->WaitForTimers(1);
    clock->Advance(std::chrono::seconds(1));
  }
  run.thread.join();
  return run.err;
}

TEST_F(ConnectorTest, AConnectThatFindsNoAgentNamesWhereItLookedAfterFivePasses) {
  cryptography::testing::TempDir dir;
  const std::string socket = "unix://" + dir.File("corvad.sock");
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string want;
  } cases[] = {
      {"a missing socket among unusable candidates",
       {"ftp://localhost:5180", socket, "https://", "not a url", "unix://"},
       "no corvad agent answers at " + socket},
      {"only unusable candidates",
       {"ftp://localhost:5180", "https://"},
       "no usable corvad endpoint among the candidates"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto clock = std::make_shared<base::ManualClock>();
    Connector c("", clock);
    EXPECT_EQ(ConnectInVain(c, clock, k.candidates).Message(), k.want);
    EXPECT_EQ(c.BaseURL(), "");
    EXPECT_EQ(c.HTTPClient(), nullptr);
  }
}

TEST_F(ConnectorTest, TheDefaultCandidatesFollowTheDaemonsEnvironmentAndEndWithPlainHTTP) {
  cryptography::testing::TempDir dir;
  const char* saved = std::getenv("CV_SOCKET");
  const std::string saved_socket = saved ? saved : "";
  ::setenv("CV_SOCKET", "http://127.0.0.1:5999", 1);
  std::vector<std::string> got = Connector::DefaultCandidates();
  if (saved) {
    ::setenv("CV_SOCKET", saved_socket.c_str(), 1);
  } else {
    ::unsetenv("CV_SOCKET");
  }
  ASSERT_GE(got.size(), 4u);
  EXPECT_NE(std::find(got.begin(), got.end(), "http://127.0.0.1:5999"), got.end());
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const std::string& c) { return c.starts_with("unix://"); }));
  EXPECT_EQ(got[got.size() - 2], "https://localhost:5180");
  EXPECT_EQ(got.back(), "http://localhost:5180");
}

TEST_F(ConnectorTest, AContextEndedDuringAWaitEndsTheConnect) {
  auto clock = std::make_shared<base::ManualClock>();
  Connector c("", clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ConnectRun run(c, ctx, {"ftp://x"});
  clock->WaitForTimers(1);
  cancel();
  run.thread.join();
  EXPECT_TRUE(run.err.Is(base::Canceled)) << run.err.Message();
}

TEST_F(ConnectorTest, AFailedHealthAnswerMovesOnToTheNextCandidateInTheSamePass) {
  AgentStub failing(false), healthy(false);
  failing.SetRules({{"/api/v1/health", AgentStub::Failure(503, "unavailable", "starting")}});
  Connector c("", std::make_shared<base::ManualClock>());  // a wait would never end
  ASSERT_FALSE(c.Connect(base::Background(), {failing.URL("http"), healthy.URL("http")}));
  EXPECT_EQ(c.BaseURL(), healthy.URL("http") + "/api/v1");
  EXPECT_EQ(c.Origin(), healthy.URL("http"));
  EXPECT_EQ(failing.Count("/api/v1/health"), 1);
  // Over plain HTTP the probe carries no Origin.
  std::vector<base::Json> probes = healthy.Record();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_FALSE(probes[0]["headers"].contains("Origin"));
}

TEST_F(ConnectorTest, AnHTTPOnlyAgentFailsTheHTTPSCandidateAndIsFoundOverHTTP) {
  AgentStub plain(false);
  Connector c("", std::make_shared<base::ManualClock>());
  ASSERT_FALSE(c.Connect(base::Background(), {plain.URL("https"), plain.URL("http")}));
  EXPECT_EQ(c.Origin(), plain.URL("http"));
}

TEST_F(ConnectorTest, TheHTTPSProbeCarriesTheAgentOrigin) {
  AgentStub tls(true);
  auto c = Connected(tls, "https");
  EXPECT_EQ(c->BaseURL(), tls.URL("https") + "/api/v1");
  std::vector<base::Json> probes = tls.Record();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0]["headers"]["Origin"], tls.URL("https"));
}

TEST_F(ConnectorTest, AnUntrustedCertificateIsNoEndpoint) {
  AgentStub tls(true);
  auto clock = std::make_shared<base::ManualClock>();
  Connector untrusting("/nonexistent", clock);
  ConnectRun run(untrusting, base::Background(), {tls.URL("https")});
  for (int wait = 0; wait < 4; ++wait) {
    clock->WaitForTimers(1);
    clock->Advance(std::chrono::seconds(1));
  }
  run.thread.join();
  EXPECT_EQ(run.err.Message(), "no corvad agent answers at " + tls.URL("https"));
  EXPECT_EQ(tls.Count("/api/v1/health"), 0);  // the handshake failed before any request
}

TEST_F(ConnectorTest, SignsInWithTheSecretOverHTTPS) {
  AgentStub tls(true);
  tls.SetRules(
      {{"/api/v1/auth/bootstrap/start",
        AgentStub::Success({{"bootCode", "code-1"}, {"expiresIn", 60}, {"url", "u"}})},
       {"/api/v1/auth/bootstrap/token",
        AgentStub::Success({{"accessToken", "a"}, {"expiresIn", 900}, {"refreshToken", "r"}})}});
  auto c = Connected(tls, "https");
  base::Result<BootCode> code = c->BootstrapStart(base::Background(), "  ", " ");
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(code->boot_code, "code-1");
  EXPECT_EQ(code->expires_in, 60);
  EXPECT_EQ(c->UIOrigin(), tls.URL("https"));

  base::Result<Tokens> tokens = c->Bootstrap(base::Background(), " corvanet://corvanet ");
  ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
  EXPECT_EQ(tokens->access_token, "a");
  EXPECT_EQ(tokens->expires_in, 900);
  EXPECT_EQ(tokens->refresh_token, "r");
  EXPECT_EQ(c->UIOrigin(), "corvanet://corvanet");

  std::vector<base::Json> starts, redemptions;
  for (const base::Json& r : tls.Record()) {
    if (r["path"] == "/api/v1/auth/bootstrap/start") starts.push_back(r);
    if (r["path"] == "/api/v1/auth/bootstrap/token") redemptions.push_back(r);
  }
  ASSERT_EQ(starts.size(), 2u);
  base::Json first = base::Json::parse(starts[0]["body"].get<std::string>());
  EXPECT_EQ(first["origin"], tls.URL("https"));
  EXPECT_EQ(first["path"], "/");
  EXPECT_FALSE(first["secret"].get<std::string>().empty());
  EXPECT_FALSE(starts[0]["headers"].contains("Origin"));
  EXPECT_TRUE(
      starts[0]["headers"]["Content-Type"].get<std::string>().starts_with("application/json"));
  EXPECT_EQ(starts[0]["headers"]["Accept"], "application/json");
  ASSERT_EQ(redemptions.size(), 1u);
  EXPECT_EQ(redemptions[0]["headers"]["Origin"], "corvanet://corvanet");
  EXPECT_EQ(base::Json::parse(redemptions[0]["body"].get<std::string>()),
            base::Json({{"bootCode", "code-1"}}));
}

TEST_F(ConnectorTest, OverPlainHTTPTheSecretIsNeverSent) {
  AgentStub plain(false);
  plain.SetRules({{"*", AgentStub::Success({{"bootCode", "x"}, {"accessToken", "a"}})}});
  auto c = Connected(plain, "http");
  base::Result<BootCode> code = c->BootstrapStart(base::Background(), "corvanet://corvanet", "/");
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().Message(), kBootstrapRequiresHTTPS);
  EXPECT_EQ(c->UIOrigin(), "corvanet://corvanet");
  base::Result<Tokens> tokens = c->Bootstrap(base::Background(), "");
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().Message(), kBootstrapRequiresHTTPS);
  base::Result<Tokens> refreshed = c->Refresh(base::Background(), "r");
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().Message(), kBootstrapRequiresHTTPS);
  // Only the probes: the mode read (not single-user: no "multiUser" false) and the health.
  for (const base::Json& r : plain.Record()) {
    EXPECT_TRUE(r["path"] == "/api/v1/health" || r["path"] == "/api/v1/system/info") << r;
  }
}

TEST_F(ConnectorTest, ASingleUserAgentGetsNoSecretAndThePageTheWindowsOwnCode) {
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    AgentStub agent(std::string(scheme) == "https");
    agent.SetRules({{"/api/v1/system/info", AgentStub::Success({{"multiUser", false}})},
                    {"*", AgentStub::Failure(401, "invalid_grant", "invalid bootstrap secret")}});
    auto c = Connected(agent, scheme);
    base::Result<bool> required = c->SignInRequired(base::Background());
    ASSERT_TRUE(required.ok()) << required.error().Message();
    EXPECT_FALSE(*required);
    base::Result<BootCode> code = c->BootstrapStart(base::Background(), "corvanet://corvanet", "/");
    ASSERT_TRUE(code.ok()) << code.error().Message();
    EXPECT_FALSE(code->boot_code.empty());
    EXPECT_EQ(c->UIOrigin(), "corvanet://corvanet");
    base::Result<Tokens> redeemed = c->RedeemLocalBootCode(code->boot_code);
    ASSERT_TRUE(redeemed.ok()) << redeemed.error().Message();
    EXPECT_FALSE(redeemed->access_token.empty());
    EXPECT_GT(redeemed->expires_in, 0);
    // A code redeems once; one the window never issued not at all.
    EXPECT_FALSE(c->RedeemLocalBootCode(code->boot_code).ok());
    EXPECT_FALSE(c->RedeemLocalBootCode("").ok());
    base::Result<Tokens> signed_in = c->Bootstrap(base::Background(), "");
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().Message();
    EXPECT_FALSE(signed_in->access_token.empty());
    EXPECT_EQ(agent.Count("/api/v1/auth/bootstrap/start"), 0);
    EXPECT_EQ(agent.Count("/api/v1/auth/bootstrap/token"), 0);
    EXPECT_EQ(agent.Count("/api/v1/system/info"), 1);  // the mode is read once
  }
}

TEST_F(ConnectorTest, AnAgentThatRefusesTheModeReadSignsIn) {
  AgentStub tls(true);
  tls.SetRules({{"/api/v1/system/info", AgentStub::Failure(401, "unauthorized", "token required")},
                {"/api/v1/auth/bootstrap/start", AgentStub::Success({{"bootCode", "code-1"}})}});
  auto c = Connected(tls, "https");
  base::Result<BootCode> code = c->BootstrapStart(base::Background(), "", "/");
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(code->boot_code, "code-1");
  EXPECT_FALSE(c->RedeemLocalBootCode("code-1").ok());
}

TEST_F(ConnectorTest, CallsBeforeConnectAndBlankTokensFail) {
  Connector c;
  EXPECT_EQ(c.Refresh(base::Background(), "  ").error().Message(), "refresh token required");
  EXPECT_EQ(c.Refresh(base::Background(), "r").error().Message(), "connector not initialised");
  EXPECT_EQ(c.BootstrapStart(base::Background(), "", "").error().Message(),
            "connector not initialised");
  EXPECT_EQ(c.Bootstrap(base::Background(), "").error().Message(), "connector not initialised");
}

TEST_F(ConnectorTest, AnswersThatAreNoSuccessGiveTheirTexts) {
  AgentStub tls(true);
  auto c = Connected(tls, "https");
  struct Case {
    const char* name;
    base::Json answer;
    const char* want;
  } cases[] = {
      {"status ok", AgentStub::Answer(200, {{"status", "ok"}, {"data", {{"accessToken", "a"}}}}),
       "refresh token: unexpected response status: ok"},
      {"no data", AgentStub::Answer(200, {{"status", "success"}}),
       "refresh token: empty response payload"},
      {"code and message", AgentStub::Failure(401, "invalid_grant", "invalid or expired code"),
       "refresh token: invalid_grant: invalid or expired code"},
      {"message alone", AgentStub::Failure(401, "", "token expired"),
       "refresh token: token expired"},
      {"plain body", {{"status", 500}, {"body", "  boom \n"}}, "refresh token: boom"},
      {"empty body", {{"status", 502}}, "refresh token: 502 Bad Gateway"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tls.SetRules({{"/api/v1/auth/refresh", k.answer}});
    base::Result<Tokens> got = c->Refresh(base::Background(), "r");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), k.want);
  }
  tls.SetRules(
      {{"/api/v1/auth/refresh", AgentStub::Success({{"accessToken", "a2"}, {"expiresIn", 5}})}});
  base::Result<Tokens> refreshed = c->Refresh(base::Background(), " r ");
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  EXPECT_EQ(refreshed->access_token, "a2");
  EXPECT_EQ(refreshed->refresh_token, "");
  std::vector<base::Json> record = tls.Record();
  EXPECT_EQ(base::Json::parse(record.back()["body"].get<std::string>()),
            base::Json({{"refreshToken", " r "}}));
}

}  // namespace
}  // namespace cv::agent
