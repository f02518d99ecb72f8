#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/errors.h"
#include "pkg/networkinventory/error.h"

namespace cv::apiclient {
namespace {

using testing::CannedServer;

class PagingTest : public testing::CannedServerTest {
 protected:
  static std::string NodesTarget(int offset) {
    return "/profiles/p1/nodes?q=&favorites=false&offset=" + std::to_string(offset) + "&limit=50";
  }
  // Nodes first..first+count-1 and the page's own description.
  static base::Json NodePage(int first, int count, base::Json page) {
    base::Json nodes = base::Json::array();
    for (int i = first; i < first + count; ++i)
      nodes.push_back({{"serial", fmt::format("s{}", i)}});
    return CannedServer::Success(nodes, page);
  }
};

TEST_F(PagingTest, AllNodesFollowNextOffset) {
  server_->SetRules(
      {{NodesTarget(0),
        NodePage(
            0, 50,
            {{"offset", 0}, {"limit", 50}, {"total", 120}, {"nextOffset", 50}, {"hasMore", true}})},
       {NodesTarget(50), NodePage(50, 50,
                                  {{"offset", 50},
                                   {"limit", 50},
                                   {"total", 120},
                                   {"nextOffset", 100},
                                   {"hasMore", true}})},
       {NodesTarget(100),
        NodePage(100, 20, {{"offset", 100}, {"limit", 50}, {"total", 120}, {"hasMore", false}})}});
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  server_->ClearRecord();
  base::Result<runshared::Nodes> nodes = client->GetProfileAllNodes(base::Background(), "p1");
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 120u);
  EXPECT_EQ(nodes->back().serial, "s119");
  std::vector<std::string> targets;
  for (const base::Json& r : server_->Record()) targets.push_back(r["target"]);
  EXPECT_EQ(targets, (std::vector<std::string>{NodesTarget(0), NodesTarget(50), NodesTarget(100)}));
}

TEST_F(PagingTest, PagingEndsOrFails) {
  struct Case {
    std::string name;
    base::Json second_page;
    std::string want_error;  // empty: 100 nodes
  };
  const std::vector<Case> cases = {
      {"hasMore without nextOffset ends the read", {{"hasMore", true}}, ""},
      {"a repeated nextOffset",
       {{"nextOffset", 50}, {"hasMore", true}},
       "node list paging did not advance at offset 50"},
      {"a nextOffset behind",
       {{"nextOffset", 10}, {"hasMore", true}},
       "node list paging did not advance at offset 50"},
  };
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRules({{NodesTarget(0), NodePage(0, 50, {{"nextOffset", 50}, {"hasMore", true}})},
                       {NodesTarget(50), NodePage(50, 50, c.second_page)}});
    base::Result<runshared::Nodes> nodes = client->GetProfileAllNodes(base::Background(), "p1");
    if (c.want_error.empty()) {
      ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
      EXPECT_EQ(nodes->size(), 100u);
    } else {
      ASSERT_FALSE(nodes.ok());
      EXPECT_EQ(nodes.error().Message(), c.want_error);
    }
  }
}

TEST_F(PagingTest, ANodePageCarriesItsEntityTag) {
  base::Json page = NodePage(0, 2, {{"offset", 0}, {"limit", 2}, {"total", 2}});
  page["headers"]["ETag"] = "W/\"abc\"";
  server_->SetRules({{"/profiles/p1/nodes?q=a%20b&favorites=true&offset=0&limit=2", page}});
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  base::Result<runtime::NodesPage> got =
      client->GetProfileNodes(base::Background(), "p1", "a b", true, 0, 2);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->nodes.size(), 2u);
  EXPECT_EQ(got->page.total, 2);
  EXPECT_EQ(got->etag, "W/\"abc\"");
}

base::Json TargetAnswer() {
  return {{"targetId", "t1"},
          {"srcNodeId", "n1"},
          {"dstNodeId", "n2"},
          {"destination", {{"type", "net"}, {"id", "net1"}, {"prefixes", {"192.168.1.0/24"}}}},
          {"generation", 3},
          {"scan", {{"state", "complete"}, {"coverage", "full"}, {"isStale", false}}},
          {"devices", base::Json::array()}};
}

TEST_F(PagingTest, TargetInventoryAnswersMustKeepTheContract) {
  const std::string target =
      "/profiles/p1/nodes/n2/connectivity-targets/t1/devices?offset=0&limit=25";
  struct Case {
    std::string name;
    base::Json data;
    base::Json page;
    bool passes;
  };
  auto with = [](const std::string& key, base::Json value) {
    base::Json data = TargetAnswer();
    data[key] = std::move(value);
    return data;
  };
  auto with_prefix = [](const std::string& prefix) {
    base::Json data = TargetAnswer();
    data["destination"]["prefixes"] = {prefix};
    return data;
  };
  base::Json without_devices = TargetAnswer();
  without_devices.erase("devices");
  const base::Json page = {{"offset", 0}, {"limit", 25}, {"total", 0}};
  const std::vector<Case> cases = {
      {"192.168.1.0/24", TargetAnswer(), page, true},
      {"host bits set", with_prefix("192.168.1.5/24"), page, false},
      {"IPv6 prefix", with_prefix("fd00::/64"), page, false},
      {"no prefix",
       with("destination", {{"type", "node"}, {"id", "n2"}, {"prefixes", base::Json::array()}}),
       page, false},
      {"another target id", with("targetId", "t2"), page, false},
      {"another limit", TargetAnswer(), {{"offset", 0}, {"limit", 50}}, false},
      {"no page", TargetAnswer(), nullptr, false},
      {"devices missing", without_devices, page, false},
      {"devices null", with("devices", nullptr), page, false},
      {"unknown destination type",
       with("destination", {{"type", "host"}, {"id", "x"}, {"prefixes", {"10.0.0.0/8"}}}), page,
       false},
      {"no scan state", with("scan", {{"coverage", "full"}}), page, false},
  };
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRules({{target, CannedServer::Success(c.data, c.page)}});
    base::Result<networkinventory::Page> got =
        client->GetProfileTargetInventoryDevices(base::Background(), "p1", "n2", "t1", 0, 25);
    if (c.passes) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->page.limit, 25);
      continue;
    }
    ASSERT_FALSE(got.ok());
    const auto* inventory = got.error().As<networkinventory::Error>();
    ASSERT_NE(inventory, nullptr) << got.error().Message();
    EXPECT_EQ(inventory->code(), "internal");
    EXPECT_TRUE(inventory->retryable());
    EXPECT_EQ(got.error().Message(),
              "target inventory response does not match the version 4 contract");
  }
}

TEST_F(PagingTest, InventoryCodesGiveTheInventoryError) {
  struct Case {
    std::string code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"timeout", true},
      {"internal", true},
      {"forbidden", false},
      {"throttled", true},
      {"profile_not_up", false},
      {"invalid_request", false},
      {"target_inactive", false},
      {"unauthenticated", false},
      {"target_not_found", false},
      {"inventory_disabled", false},
      {"response_too_large", false},
      {"destination_offline", true},
      {"inventory_unsupported", false},
  };
  const std::string local = "/profiles/p1/network-inventory/devices?offset=0&limit=10";
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    server_->SetRules({{local, CannedServer::ErrorAnswer(409, c.code, "from the agent")}});
    base::Result<networkinventory::LocalPage> got =
        client->ListProfileLocalNetworkInventoryDevices(base::Background(), "p1", 0, 10);
    ASSERT_FALSE(got.ok());
    const auto* inventory = got.error().As<networkinventory::Error>();
    ASSERT_NE(inventory, nullptr) << got.error().Message();
    EXPECT_EQ(inventory->code(), c.code);
    EXPECT_EQ(inventory->retryable(), c.retryable);
    EXPECT_EQ(got.error().Message(), "from the agent");
    EXPECT_FALSE(got.error().Is(api::ErrProfileNotUp));
  }
  // Other codes keep the shared mapping.
  server_->SetRules({{local, CannedServer::ErrorAnswer(404, "profile_not_found", "x")}});
  base::Result<networkinventory::LocalPage> other =
      client->ListProfileLocalNetworkInventoryDevices(base::Background(), "p1", 0, 10);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().As<networkinventory::Error>(), nullptr);
  EXPECT_TRUE(other.error().Is(api::ErrProfileNotFound));
}

}  // namespace
}  // namespace cv::apiclient
