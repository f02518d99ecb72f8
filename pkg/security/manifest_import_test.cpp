#include "pkg/security/manifest_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pkg/security/security_testing.h"

namespace cv::security {
namespace {

using testing::LoadFixture;
using testing::ParseRequest;
using testing::TimeOf;

constexpr const char* kFixture = "manifest_full.json";

std::vector<std::string> IDs(const Entities& entities) {
  std::vector<std::string> out;
  for (const EntityRef& e : entities) out.emplace_back(e->EntityID());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> PolicyIDs(const Policies& policies) {
  std::vector<std::string> out;
  for (const PolicyRef& p : policies) out.push_back(p->id);
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<Manifest> ImportOrFail(const msg::ManifestRequest& request, base::Time at) {
  base::Result<std::shared_ptr<Manifest>> manifest = ImportManifestAt(request, at);
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  return manifest.ok() ? *manifest : std::make_shared<Manifest>();
}

TEST(ManifestImportTest, FixtureRecordsAndLinks) {
  const auto m = ImportOrFail(LoadFixture(kFixture), TimeOf("2024-05-15T00:00:00Z"));
  EXPECT_EQ(m->id(), "manifest-2024-05");
  ASSERT_EQ(m->users().size(), 3u);
  ASSERT_EQ(m->groups().size(), 3u);
  ASSERT_EQ(m->nodes().size(), 4u);
  ASSERT_EQ(m->tags().size(), 3u);
  ASSERT_EQ(m->networks().size(), 4u);
  ASSERT_EQ(m->zones().size(), 2u);
  ASSERT_EQ(m->policies().size(), 7u);
  EXPECT_EQ(m->seals().size(), 2u);
  EXPECT_EQ(m->users()[1]->email, "bob@example.com");  // lists keep request order

  // Defaults.
  EXPECT_EQ(m->users_by_email().at("bob@example.com")->origin, "manual");
  EXPECT_EQ(m->groups_by_id().at("g-eng")->origin, "manual");
  EXPECT_TRUE(m->groups_by_id().at("g-eng")->include.empty());
  EXPECT_EQ(m->groups_by_id().at("g-all")->include.size(), 2u);
  EXPECT_FALSE(m->nodes_by_id().at("n-web2")->is_router);
  EXPECT_FALSE(m->nodes_by_id().at("n-web2")->platform);

  // Nodes, owners and tags.
  ASSERT_NE(m->this_node(), nullptr);
  EXPECT_EQ(m->this_node()->id, "n-web1");
  ASSERT_EQ(m->ingress_nodes().size(), 1u);
  EXPECT_EQ(m->ingress_nodes()[0]->id, "n-gw");
  const User* alice = m->users_by_email().at("alice@example.com");
  EXPECT_EQ(IDs(alice->ResolveToNodes()), (std::vector<std::string>{"n-web1", "n-web2"}));
  EXPECT_TRUE(m->nodes_by_id().at("n-web1")->IsOwnedBy(*alice));
  const Tag* prod = m->tags_by_id().at("t-prod");
  EXPECT_TRUE(prod->HasTagMember(*m->tags_by_id().at("t-web")));
  EXPECT_TRUE(m->tags_by_id().at("t-web")->IsTaggedWith(*prod));
  EXPECT_EQ(IDs(prod->ResolveToNodes()), (std::vector<std::string>{"n-web1", "n-web2"}));

  // Groups.
  const Group* all = m->groups_by_id().at("g-all");
  EXPECT_TRUE(all->HasGroupMember(*m->groups_by_id().at("g-ops")));
  EXPECT_EQ(IDs(all->ResolveToUsers()),
            (std::vector<std::string>{"alice@example.com", "bob@example.com"}));
  EXPECT_TRUE(alice->IsInGroup(*all));

  // Networks and zones.
  const Network* office = m->networks_by_id().at("net-office");
  EXPECT_EQ(office->addresses, (std::vector<std::string>{"10.1.0.0/16", "192.168.10.0/24"}));
  EXPECT_EQ(office->address, "10.1.0.0/16");
  EXPECT_EQ(office->services.size(), 2u);
  const Network* lab = m->networks_by_id().at("net-lab");
  EXPECT_EQ(lab->addresses, (std::vector<std::string>{"192.168.1.7/32"}));
  EXPECT_EQ(lab->reachable_via_by_id.count("net-office"), 1u);
  EXPECT_TRUE(office->reachable_via_by_id.empty());  // one side only
  EXPECT_TRUE(lab->IsAttachedTo(*m->nodes_by_id().at("n-gw")));
  EXPECT_EQ(m->networks_by_id().at("net-none")->address, "");
  EXPECT_EQ(IDs(m->zones_by_id().at("z-corp")->ResolveToNetworks()),
            (std::vector<std::string>{"net-lab", "net-office"}));
  EXPECT_TRUE(lab->IsInZone(*m->zones_by_id().at("z-lab")));

  // Policies: windows and both source network modes.
  EXPECT_EQ(PolicyIDs(m->active_policies()),
            (std::vector<std::string>{"p-alice-gw", "p-eng-office", "p-lab-web", "p-office-none"}));
  EXPECT_EQ(PolicyIDs(m->inactive_policies()),
            (std::vector<std::string>{"p-corp-lab", "p-infra-ops", "p-laptop-v6"}));
  EXPECT_EQ(m->next_activity_change_time(), TimeOf("2024-06-01T00:00:00Z"));
  std::map<std::string, PolicyRef> by_id;
  for (const PolicyRef& p : m->policies()) by_id[p->id] = p;
  EXPECT_EQ(by_id.at("p-lab-web")->source_network_mode, "private");
  EXPECT_EQ(by_id.at("p-office-none")->source_network_mode, "reachable");
  EXPECT_EQ(by_id.at("p-alice-gw")->origin, "manual");
  EXPECT_EQ(by_id.at("p-alice-gw")->valid_from_date->Time().OffsetSeconds(), 7200);
  EXPECT_EQ(by_id.at("p-eng-office")->connectivity_class, "selectable");
  EXPECT_EQ(by_id.at("p-laptop-v6")->connectivity_class, "permanent");
  // Services come out of import in canonical order.
  EXPECT_EQ(by_id.at("p-infra-ops")->dst.String(),
            "tcp://group:Operations:53, dns://group:Operations:53, udp://group:Operations:53");
}

TEST(ManifestImportTest, VerifiedImportOfTheFixture) {
  base::Result<std::shared_ptr<Manifest>> m =
      ImportVerifiedManifestAt(LoadFixture(kFixture), TimeOf("2024-05-15T00:00:00Z"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m)->seals().GetVersion(3)->hash, *(*m)->ComputeHash());
}

TEST(ManifestImportTest, ActivityDependsOnTheTimeButTheHashDoesNot) {
  const msg::ManifestRequest request = LoadFixture(kFixture);
  const auto before = ImportOrFail(request, TimeOf("2024-05-01T09:59:59Z"));
  const auto after = ImportOrFail(request, TimeOf("2024-05-01T10:00:00.124Z"));
  EXPECT_EQ(*before->ComputeHash(), *after->ComputeHash());
  EXPECT_EQ(before->active_policies().size() + 1, after->active_policies().size());
  EXPECT_EQ(before->next_activity_change_time(), TimeOf("2024-05-01T10:00:00.1239Z"));
  EXPECT_FALSE(before->HasSameActivePolicies(after.get()));
}

TEST(ManifestImportTest, RefusalTexts) {
  struct Case {
    const char* name;
    const char* request;
    const char* want;
  } cases[] = {
      {"node without id",
       R"({"id":"m","nodes":[{"id":"","name":"web1","origin":"","address":""}]})",
       R"(node "web1" is missing id)"},
      {"tag without id", R"({"id":"m","tags":[{"id":"","name":"web","origin":""}]})",
       R"(tag "web" is missing id)"},
      {"group without id", R"({"id":"m","groups":[{"id":"","name":"Ops","origin":""}]})",
       R"(group "Ops" is missing id)"},
      {"network without id", R"({"id":"m","networks":[{"id":"","name":"LAN","origin":""}]})",
       R"(network "LAN" is missing id)"},
      {"zone without id", R"({"id":"m","zones":[{"id":"","name":"DMZ","origin":""}]})",
       R"(zone "DMZ" is missing id)"},
      {"tag in missing tag",
       R"({"id":"m","tags":[{"id":"t1","name":"web","origin":"","withTagIds":["t9"]}]})",
       R"(tag id "t9", referred to by tag "web" does not exist)"},
      {"node with missing tag",
       R"({"id":"m","nodes":[{"id":"n1","name":"web1","origin":"","address":"","withTagIds":["t9"]}]})",
       R"(tag id "t9", referred to by node "web1" does not exist)"},
      {"missing owner",
       R"({"id":"m","nodes":[{"id":"n1","name":"web1","origin":"","address":"","ownerEmail":"x@example.com"}]})",
       R"(user "x@example.com", referred to by node "web1" does not exist)"},
      {"group in missing group",
       R"({"id":"m","groups":[{"id":"g1","name":"Ops","origin":"","inGroupIds":["g9"]}]})",
       R"(group id "g9", referred to by group "Ops" does not exist)"},
      {"user in missing group",
       R"({"id":"m","users":[{"email":"ann@example.com","origin":"","inGroupIds":["g9"]}]})",
       R"(group id "g9", referred to by user "ann@example.com" does not exist)"},
      {"reachable via a missing network",
       R"({"id":"m","networks":[{"id":"w","name":"WAN","origin":"","reachableViaIds":["n9"]}]})",
       R"(network id "n9", referred to by network "WAN" reachableVia does not exist)"},
      {"node on a missing network",
       R"({"id":"m","nodes":[{"id":"n1","name":"web1","origin":"","address":"","networkIds":["n9"]}]})",
       R"(network id "n9", referred to by node "web1" does not exist)"},
      {"zone in missing zone",
       R"({"id":"m","zones":[{"id":"z1","name":"DMZ","origin":"","inZoneIds":["z9"]}]})",
       R"(zone id "z9", referred to by zone "DMZ" does not exist)"},
      {"network in missing zone",
       R"({"id":"m","networks":[{"id":"w","name":"WAN","origin":"","inZoneIds":["z9"]}]})",
       R"(zone id "z9", referred to by network "WAN" does not exist)"},
      {"policy with a missing group",
       R"({"id":"m","policies":[{"id":"p","origin":"","src":{"type":"group","id":"g9","name":"Ops"},"dst":{"type":"group","id":"g9","name":"Ops"}}]})",
       "policy at index 0: unknown entity group:g9 in subject"},
      {"second policy without id",
       R"({"id":"m","users":[{"email":"a@example.com","origin":""}],"policies":[
           {"id":"p","origin":"","src":{"type":"user","id":"a@example.com","name":""},"dst":{"type":"user","id":"a@example.com","name":""}},
           {"id":"","origin":"","src":{"type":"user","id":"a@example.com","name":""},"dst":{"type":"user","id":"a@example.com","name":""}}]})",
       "policy at index 1: missing id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::shared_ptr<Manifest>> m = ImportManifestAt(ParseRequest(c.request), {});
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), c.want);
  }
}

TEST(ManifestImportTest, VerifiedImportRefusals) {
  base::Result<std::shared_ptr<Manifest>> empty =
      ImportVerifiedManifestAt(ParseRequest(R"({"id":"m"})"), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "missing seal version 3");
  const std::string right = *ImportOrFail(ParseRequest(R"({"id":"m"})"), {})->ComputeHash();

  msg::ManifestRequest sealed = ParseRequest(R"({"id":"m"})");
  sealed.seals = std::vector<msg::Seal>{{3, "wrong", std::nullopt}, {3, right, std::nullopt}};
  base::Result<std::shared_ptr<Manifest>> mismatch = ImportVerifiedManifestAt(sealed, {});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(),
            "hash mismatch: received \"wrong\", computed \"" + right + "\"");

  sealed.seals = std::vector<msg::Seal>{{1, "x", std::nullopt}, {3, right, std::nullopt}};
  EXPECT_TRUE(ImportVerifiedManifestAt(sealed, {}).ok());
}

TEST(ManifestImportTest, EdgeCases) {
  const auto m = ImportOrFail(ParseRequest(R"({"id":"m",
    "users":[{"email":"","origin":""}],
    "tags":[{"id":"t1","name":"a","origin":""},{"id":"t2","name":"b","origin":""}],
    "nodes":[{"id":"n1","name":"first","origin":"","address":"","isSelf":true,"withTagIds":["t1"]},
             {"id":"n1","name":"second","origin":"","address":"","isSelf":true,"withTagIds":["t2"]}],
    "networks":[{"id":"w","name":"WAN","origin":"","addresses":[" 10.0.0.1 ","bogus","bogus",""]}]})"),
                              {});
  EXPECT_EQ(m->users().size(), 1u);  // an empty e-mail is accepted
  ASSERT_EQ(m->nodes().size(), 2u);
  EXPECT_EQ(m->nodes_by_id().at("n1")->name, "second");
  EXPECT_EQ(m->this_node()->name, "second");
  EXPECT_EQ(m->nodes()[0]->with_tags_by_id.count("t1"), 1u);
  EXPECT_EQ(m->nodes()[1]->with_tags_by_id.count("t2"), 1u);
  EXPECT_EQ(m->tags_by_id().at("t1")->nodes_by_id.at("n1")->name, "first");
  EXPECT_EQ(m->networks_by_id().at("w")->addresses,
            (std::vector<std::string>{"10.0.0.1", "bogus"}));
  EXPECT_EQ(m->networks_by_id().at("w")->address, "10.0.0.1");
}

}  // namespace
}  // namespace cv::security
