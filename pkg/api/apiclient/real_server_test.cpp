// The client against the real API server over the fake profiles manager, on a unix socket: in
// process, and as the test daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/runtime/node_events.h"
#include "tests/api/route_server.h"

namespace cv::apiclient {
namespace {

base::Json Fixture() {
  return base::Json::parse(R"({
    "profiles": [{"id": "a/b c", "name": "Office", "serial": "n-self", "registered": true,
                  "status": "up", "isActive": true, "isInUse": true}],
    "nodes": 120
  })");
}

TEST(RealServerTest, EachCallReachesTheManagerWithItsArguments) {
  apitest::RouteServer server(Fixture());
  auto client = ConnectCandidates(base::Background(), {"unix://" + server.socket()}, "");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Client& c = **client;
  const std::string id = "a/b c";
  auto status = [](auto result) { return result.ok() ? base::Error() : result.error(); };
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    base::Json call;  // method and args of the manager's last call
  };
  const base::Context ctx;
  const std::vector<Case> cases = {
      {"GetProfile", [&] { return status(c.GetProfile(ctx, id)); },
       apitest::Called("GetProfile", {{"profileId", id}})},
      {"UpdateProfileNodeFavoriteStatus false",
       [&] { return status(c.UpdateProfileNodeFavoriteStatus(ctx, id, "n001", false)); },
       apitest::Called("UpdateProfileNodeFavoriteStatus",
                       {{"profileId", id}, {"serial", "n001"}, {"favorite", false}})},
      // Both keys arrive empty; the server reads blanks as "all".
      {"ClearProfileDnsCache blank",
       [&] { return status(c.ClearProfileDNSCache(ctx, id, "", "")); },
       apitest::Called("ClearProfileDnsCache",
                       {{"profileId", id}, {"selector", "all"}, {"type", "all"}})},
      {"DeleteProfile", [&] { return c.DeleteProfile(ctx, id, {}); },
       apitest::Called("DeleteProfile", {{"profileId", id}, {"ForceLocal", false}})},
      {"GetStandbyProfile blank", [&] { return status(c.GetStandbyProfile(ctx, "  ")); },
       apitest::Called("GetStandbyProfile", {{"controller", ""}})},
      {"DeactivateProfile PreserveResumeCandidate",
       [&] { return status(c.DeactivateProfile(ctx, id, {true})); },
       apitest::Called("DeactivateProfile",
                       {{"profileId", id}, {"PreserveResumeCandidate", false}})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    server.log().Clear();
    base::Error err = row.run();
    base::Json last = server.log().Last();
    ASSERT_FALSE(last.is_null()) << err.Message();
    EXPECT_EQ(last["method"], row.call["method"]) << err.Message();
    EXPECT_EQ(last["args"], row.call["args"]);
  }
}

TEST(RealServerTest, ResultsDecodeAndNodesArePaged) {
  apitest::RouteServer server(Fixture());
  auto client = ConnectCandidates(base::Background(), {"unix://" + server.socket()}, "");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  base::Result<profshared::Profile> profile = (*client)->GetProfile(base::Background(), "a/b c");
  ASSERT_TRUE(profile.ok()) << profile.error().Message();
  EXPECT_EQ(profile->name, "Office");

  server.log().Clear();
  base::Result<runshared::Nodes> nodes = (*client)->GetProfileAllNodes(base::Background(), "a/b c");
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  EXPECT_EQ(nodes->size(), 120u);
  std::vector<std::int64_t> offsets;
  for (const base::Json& call : server.log().Calls()) {
    if (call["method"] == "GetProfileNodes") offsets.push_back(call["args"]["offset"]);
  }
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 50, 100}));

  base::Result<profshared::Profile> missing = (*client)->GetProfile(base::Background(), "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error() == api::ErrProfileNotFound) << missing.error().Message();
}

// Names holding the characters that mean something in a query reach the manager as typed and
// come back as the profile of that name. The decoys are listed first: what a mangled name (a
// blank for "+", a pair cut at ";", "&", "#" or "?") or a whole list would find instead.
TEST(RealServerTest, ProfileNamesTravelIntactThroughTheQuery) {
  const std::vector<std::string> names = {"c++", "a+b", "a;b",       "a&b",    "a=b", "100%",
                                          "a#b", "a?b", "two words", "Zürich", "日本"};
  base::Json profiles = base::Json::array();
  for (const char* decoy : {"a b", "a", "c", "two", "100", "b", "c  "}) {
    profiles.push_back({{"id", std::string("decoy ") + decoy}, {"name", decoy}});
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    profiles.push_back({{"id", "p" + std::to_string(i)}, {"name", names[i]}});
  }
  apitest::RouteServer server(base::Json{{"profiles", profiles}});
  auto client = ConnectCandidates(base::Background(), {"unix://" + server.socket()}, "");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    server.log().Clear();
    base::Result<profshared::Profile> got =
        (*client)->GetProfileByName(base::Background(), names[i]);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->id, "p" + std::to_string(i));
    EXPECT_EQ(got->name, names[i]);
    const std::vector<base::Json> calls = server.log().Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front()["method"], "GetProfileByName");
    EXPECT_EQ(calls.front()["args"], base::Json({{"name", names[i]}}));
  }
}

TEST(RealServerTest, NodeEventsOfTheTestDaemonArriveWhileTheStreamIsOpen) {
  cryptography::testing::TempDir dir;
  base::Json fixture = Fixture();
  fixture["profiles"][0]["id"] = "p1";
  fixture["nodes"] = 1;
  fixture["nodeFeed"] = true;
  cryptography::testing::WriteWholeFile(dir.File("fixture.json"), fixture.dump());
  const std::string socket = "unix://" + dir.File("agent.sock");
  testing::ChildProcess daemon({CV_APITESTD, "--endpoint", socket, "--fixture",
                                dir.File("fixture.json"), "--config-dir", dir.path().string()});
  ASSERT_FALSE(daemon.ReadUntil("listening").empty()) << "apitestd did not start";
  auto client = ConnectCandidates(base::Background(), {socket}, "");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto subscription = (*client)->SubscribeProfileEvents(base::Background(), "p1");
  ASSERT_TRUE(subscription.ok()) << subscription.error().Message();
  // A bound for a broken run only.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  auto names = [](const events::Event& event) {
    std::vector<std::string> out;
    const auto* nodes = dynamic_cast<const runtime::NodesPayload*>(event.payload.get());
    if (nodes != nullptr) {
      for (const runshared::Node& node : nodes->nodes) out.push_back(node.name);
    }
    return out;
  };
  base::Result<events::Event> first = subscription->events->Recv(ctx);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->type, "nodes.updated");
  EXPECT_EQ(names(*first), std::vector<std::string>{"node-000"});

  // The stream is open: its first event came after the daemon's subscription was registered.
  daemon.Send("node p1 late");
  base::Result<events::Event> added = subscription->events->Recv(ctx);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->type, "nodes.added");
  EXPECT_EQ(names(*added), std::vector<std::string>{"late"});

  daemon.Send("endnodes");
  base::Result<events::Event> end = subscription->events->Recv(ctx);
  EXPECT_FALSE(end.ok());
  EXPECT_TRUE(end.error() == base::ErrChanClosed) << end.error().Message();
  subscription->cancel();
  cancel();
}

}  // namespace
}  // namespace cv::apiclient
