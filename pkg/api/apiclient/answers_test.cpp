#include "pkg/api/apiclient/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io_errors.h"
#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/errors.h"
#include "pkg/filestore/path_error.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::apiclient {
namespace {

using testing::CannedServer;

class ErrorMappingTest : public testing::CannedServerTest {};

base::Json Canned(int status, const std::string& content_type, const std::string& body,
                  const std::string& reason = "") {
  base::Json rule = {{"status", status}, {"body", body}};
  if (!content_type.empty()) rule["headers"] = {{"Content-Type", content_type}};
  if (!reason.empty()) rule["reason"] = reason;
  return rule;
}

TEST_F(ErrorMappingTest, AnswersOfGetProfileBecomeTheirErrors) {
  const std::string head = "<!DOCTYPE html>\n<html>\n  <head><title>Agent</title></head>\n  <body>";
  const std::string html = head + std::string(150, 'x') + "</body></html>";
  struct Case {
    std::string name;
    base::Json rule;
    std::string want;                 // the error's text
    const base::Error* is = nullptr;  // a value it must match
    bool identical = false;           // the value itself, not wrapped
  };
  const std::vector<Case> cases = {
      {"not_found", CannedServer::ErrorAnswer(404, "not_found", "gone"),
       "file does not exist: gone", &filestore::ErrNotExist},
      {"no_subject", CannedServer::ErrorAnswer(401, "no_subject", "x"),
       "not on behalf of any user: x", &api::ErrNoSubject},
      {"nat_disabled", CannedServer::ErrorAnswer(409, "nat_disabled", "x"), "NAT disabled: x",
       &runshared::ErrNATDisabled},
      {"reset_failed", CannedServer::ErrorAnswer(500, "reset_failed", "x"), "reset failed: x",
       &api::ErrResetFailed},
      {"unauthorized", CannedServer::ErrorAnswer(401, "unauthorized", "  token expired  "),
       "unauthorized: token expired", &api::ErrUnauthorized},
      {"not_supported", CannedServer::ErrorAnswer(501, "not_supported", "x"),
       "not yet supported: x", &api::ErrNotSupported},
      {"not_applicable", CannedServer::ErrorAnswer(409, "not_applicable", "x"), "not applicable: x",
       &api::ErrNotApplicable},
      {"profile_not_up", CannedServer::ErrorAnswer(409, "profile_not_up", "x"), "profile not up: x",
       &api::ErrProfileNotUp},
      {"invalid_argument 400 is the agent's text",
       CannedServer::ErrorAnswer(400, "invalid_argument", " profile name must not be empty "),
       "profile name must not be empty", &api::ErrInvalidQueryParameter},
      {"invalid_argument 400 of a query parameter",
       CannedServer::ErrorAnswer(400, "invalid_argument", "invalid query parameter: limit"),
       "invalid query parameter: limit", &api::ErrInvalidQueryParameter},
      {"firewall_disabled", CannedServer::ErrorAnswer(409, "firewall_disabled", "x"),
       "firewall disabled: x", &runshared::ErrFirewallDisabled},
      {"profile_not_found", CannedServer::ErrorAnswer(404, "profile_not_found", "x"),
       "profile not found: x", &api::ErrProfileNotFound},
      {"no_active_profile", CannedServer::ErrorAnswer(404, "no_active_profile", "x"),
       "no active profile: x", &api::ErrNoActiveProfile},
      {"no_profile_in_use", CannedServer::ErrorAnswer(404, "no_profile_in_use", "x"),
       "no profile in use: x", &api::ErrNoProfileInUse},
      {"conntrack_disabled", CannedServer::ErrorAnswer(409, "conntrack_disabled", "x"),
       "connection tracking disabled: x", &runshared::ErrConnectionTrackingDisabled},
      {"profile_name_conflict", CannedServer::ErrorAnswer(409, "profile_name_conflict", "x"),
       "profile name already exists: x", &api::ErrProfileNameExists},
      {"message equal to the value's text",
       CannedServer::ErrorAnswer(404, "profile_not_found", "profile not found"),
       "profile not found", &api::ErrProfileNotFound, true},
      {"empty message", CannedServer::ErrorAnswer(404, "profile_not_found", " "),
       "profile not found", &api::ErrProfileNotFound, true},
      {"unknown code keeps its blanks",
       CannedServer::ErrorAnswer(404, "network_not_found", "  no such network "),
       "  no such network "},
      {"invalid_argument 422 is its message",
       CannedServer::ErrorAnswer(422, "invalid_argument", "invalid JSON body"),
       "invalid JSON body"},
      {"unknown code without message gives the body",
       CannedServer::ErrorAnswer(409, "conflict", ""),
       R"({"status":"error","code":"conflict","message":""})"},
      {"plain 404", Canned(404, "text/plain", "404 page not found\n"), "404 page not found"},
      {"502 without body", Canned(502, "", "", "Bad Gateway"), "502 Bad Gateway"},
      {"HTML 200", Canned(200, "text/html; charset=utf-8", html),
       "unexpected response for GET /api/v1/profiles/p1: expected JSON but received HTML "
       "(\"text/html; charset=utf-8\"), starting with \"<!DOCTYPE html> <html> <head><title>Agent"
       "</title></head> <body>" +
           std::string(120 - head.size(), 'x') + "...\""},
      {"text/plain 200", Canned(200, "text/plain", "all good"),
       "unexpected response for GET /api/v1/profiles/p1: expected JSON but received "
       "\"text/plain\", starting with \"all good\""},
      {"204 on a record route", Canned(204, "", ""),
       "unexpected response for GET /api/v1/profiles/p1: empty body"},
      {"redirect", base::Json{{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
       "Get \"/elsewhere\": auto redirect is disabled"},
  };
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRules({{"/profiles/p1", c.rule}});
    base::Result<profshared::Profile> got = client->GetProfile(base::Background(), "p1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    if (c.is != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.is));
    }
    if (c.identical) {
      EXPECT_TRUE(got.error() == *c.is);
    }
  }
}

TEST_F(ErrorMappingTest, BrokenJSONNamesTheRequestAndTheDecoder) {
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  server_->SetRules({{"/profiles/p1", Canned(200, "application/problem+json", "{\"data\": ")}});
  base::Result<profshared::Profile> got = client->GetProfile(base::Background(), "p1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("invalid response for GET /api/v1/profiles/p1: "))
      << got.error().Message();
}

TEST_F(ErrorMappingTest, StatusOnlyRoutesTakeA204AsSuccess) {
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  server_->SetRules({{"/reset", Canned(204, "", "")}});
  EXPECT_FALSE(client->Reset(base::Background()));
}

TEST_F(ErrorMappingTest, AStalledAnswerIsCutAtTheLimit) {
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  base::Json stalled = CannedServer::Success(base::Json::object());
  stalled["stall"] = 8;
  server_->SetRules({{"/profiles/p1", stalled}});
  base::Result<profshared::Profile> got = client->GetProfile(base::Background(), "p1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::DeadlineExceeded)) << got.error().Message();
}

TEST_F(ErrorMappingTest, ARefusedConnectionIsCannotConnectExceptForRawRoutes) {
  // A socket file with no listener refuses; a missing one is not there at all.
  const std::string missing = "unix:///nonexistent-cv-apiclient/agent.sock";
  auto client = NewRawClient(missing, "");
  ASSERT_TRUE(client.ok());
  base::Result<profshared::Profile> got = (*client)->GetProfile(base::Background(), "p1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "cannot connect; is 'corvad' running and reachable at " + missing + "?");
  base::Result<profshared::Profile> raw = (*client)->ActivateProfile(base::Background(), "p1");
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().Message(),
            "Post \"http://localhost/api/v1/profiles/p1/up\": dial unix "
            "/nonexistent-cv-apiclient/agent.sock: connect: no such file or directory");
}

TEST(ResponseHelpersTest, ContentTypesAndPreviews) {
  struct Case {
    std::string content_type;
    bool json;
  };
  for (const Case& c : std::vector<Case>{{"application/json", true},
                                         {" APPLICATION/JSON ; charset=utf-8", true},
                                         {"application/problem+json", true},
                                         {"text/json", false},
                                         {"text/html", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(IsJSONContentType(c.content_type), c.json);
  }
  EXPECT_TRUE(LooksLikeHTML("<?xml version=\"1.0\"?>"));
  EXPECT_FALSE(LooksLikeHTML(" <html>"));
  EXPECT_EQ(ResponsePreview(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(ResponsePreview(std::string(121, 'a')), std::string(120, 'a') + "...");
  EXPECT_EQ(ResponseTarget(Answer{}), "API request");
}

}  // namespace
}  // namespace cv::apiclient
