// Matching, observed through the members that one selector gives an aggregate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/security/group.h"
#include "pkg/security/manifest.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/security_testing.h"
#include "pkg/security/tag.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

using testing::SortedNames;

constexpr const char* kManifest = R"({"id": "m",
  "users": [
    {"email": "ann@example.com", "origin": "manual", "role": "admin", "mobile": "+1",
     "inGroupIds": ["g-ops"]},
    {"email": "bob@Sub.Example.com", "origin": "reported", "role": "regular",
     "inGroupIds": ["g-dev"]},
    {"email": "cat@ab.com", "origin": "manual"}],
  "groups": [{"id": "g-ops", "name": "ops-1", "origin": ""},
             {"id": "g-dev", "name": "devops", "origin": ""}],
  "nodes": [
    {"id": "n1", "name": "web1", "origin": "", "address": "100.64.0.1", "version": "1.4",
     "os": "linux", "platform": "desktop", "isRouter": true, "ownerEmail": "ann@example.com",
     "withTagIds": ["t-web"], "networkIds": ["net-a"]},
    {"id": "n2", "name": "db1", "origin": "", "address": "100.64.0.2", "version": "2.0.0-rc.1",
     "os": "windows", "ownerEmail": "bob@Sub.Example.com", "networkIds": ["net-c"]},
    {"id": "n3", "name": "edge", "origin": "", "address": "100.64.0.3", "isIngress": true}],
  "tags": [{"id": "t-web", "name": "web", "origin": ""}],
  "networks": [
    {"id": "net-a", "name": "office", "origin": "", "address": "10.0.0.1/24",
     "type": "joined-lan", "inZoneIds": ["z-core"]},
    {"id": "net-b", "name": "dc", "origin": "", "addresses": ["10.1.0.0/16", "fd00:1::/64"],
     "reachableViaIds": ["net-c"]},
    {"id": "net-c", "name": "vpn", "origin": "", "address": "fd00::/64", "type": "VPN"},
    {"id": "net-s", "name": "svc", "origin": "", "address": "10.9.0.0/24", "type": "service",
     "services": [{"protocol": "tcp", "port": 443}, {"protocol": "tcp", "port": 22}]},
    {"id": "net-t", "name": "svc2", "origin": "", "type": "service",
     "services": [{"protocol": "tcp", "port": 1000}, {"protocol": "tcp", "port": 22}]}],
  "zones": [{"id": "z-core", "name": "core", "origin": ""}]})";

// The members that the selector gives a new group (user selectors), tag (node selectors) or
// zone (network selectors) added to the manifest above.
std::vector<std::string> Members(const char* type, const char* selector) {
  base::Json request = *base::Parse(kManifest);
  base::Json aggregate = {{"id", "sel"}, {"name", "sel"}, {"origin", ""}};
  aggregate["include"] = base::Json::array({*base::Parse(selector)});
  const std::string list = std::string(type) == "user"   ? "groups"
                           : std::string(type) == "node" ? "tags"
                                                         : "zones";
  request[list].push_back(aggregate);
  std::shared_ptr<Manifest> manifest = testing::ImportJSON(request.dump());
  if (!manifest) return {"<no manifest>"};
  base::Result<std::shared_ptr<DynamicMembershipGraph>> graph =
      NewDynamicMembershipGraph(*manifest);
  if (!graph.ok()) return {graph.error().Message()};
  if (list == "groups")
    return SortedNames((*graph)->ResolveGroup(manifest->groups_by_id().at("sel")));
  if (list == "tags") return SortedNames((*graph)->ResolveTag(manifest->tags_by_id().at("sel")));
  return SortedNames((*graph)->ResolveZone(manifest->zones_by_id().at("sel")));
}

struct Case {
  const char* name;
  const char* selector;
  std::vector<std::string> want;
};

void RunCases(const char* type, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Members(type, c.selector), c.want) << c.selector;
  }
}

const std::vector<std::string> kAllUsers = {"ann@example.com", "bob@Sub.Example.com", "cat@ab.com"};

TEST(SelectorMatchingTest, Logic) {
  RunCases("user", {
                       {"empty selector", "{}", kAllUsers},
                       {"not of empty", R"({"$not": {}})", {}},
                       {"empty or", R"({"$or": []})", {}},
                       {"empty and", R"({"$and": []})", kAllUsers},
                       {"or",
                        R"({"$or": [{"role": "admin"}, {"mobile": null, "role": {}}]})",
                        {"ann@example.com", "bob@Sub.Example.com"}},
                       {"and",
                        R"({"$and": [{"role": {}}, {"$not": {"role": "admin"}}]})",
                        {"bob@Sub.Example.com"}},
                       {"keys hold together", R"({"role": "admin", "origin": "reported"})", {}},
                   });
}

TEST(SelectorMatchingTest, UserFields) {
  RunCases(
      "user",
      {
          {"mobile absent", R"({"mobile": null})", {"bob@Sub.Example.com", "cat@ab.com"}},
          {"mobile present", R"({"mobile": {}})", {"ann@example.com"}},
          {"string operators keep case", R"({"email": {"startsWith": "Ann"}})", {}},
          {"email", R"({"email": "ann@example.com"})", {"ann@example.com"}},
          {"enum ignores case", R"({"role": "ADMIN"})", {"ann@example.com"}},
          {"any of",
           R"({"role": ["regular", "admin"]})",
           {"ann@example.com", "bob@Sub.Example.com"}},
          {"domain ignores case", R"({"email": {"domain": "EXAMPLE.com"}})", {"ann@example.com"}},
          {"subdomain",
           R"({"email": {"subdomain": "example.COM"}})",
           {"ann@example.com", "bob@Sub.Example.com"}},
          {"subdomain needs a dot", R"({"email": {"subdomain": "b.com"}})", {}},
          {"user part", R"({"email": {"user": "bob"}})", {"bob@Sub.Example.com"}},
          {"string operators on e-mail",
           R"({"email": {"startsWith": "c", "contains": "@ab"}})",
           {"cat@ab.com"}},
          {"regex is unanchored",
           R"({"email": {"regex": "xa.ple"}})",
           {"ann@example.com", "bob@Sub.Example.com"}},
          {"regex keeps case", R"({"email": {"regex": "^[AB]"}})", {}},
          {"operand array",
           R"({"origin": {"equals": ["Reported", "template"]}})",
           {"bob@Sub.Example.com"}},
      });
}

TEST(SelectorMatchingTest, NodeFields) {
  RunCases("node",
           {
               {"version gte with shorthand", R"({"version": {"gte": "1.4.0"}})", {"db1", "web1"}},
               {"version lt", R"({"version": {"lt": "1.5.0"}})", {"web1"}},
               {"pre-release before release", R"({"version": {"lt": "2.0.0"}})", {"db1", "web1"}},
               {"version eq", R"({"version": {"eq": "v1.4.0"}})", {"web1"}},
               {"no version", R"({"version": null})", {"edge"}},
               {"version text is exact", R"({"version": "1.4.0"})", {}},
               {"enum ignores case", R"({"os": "LINUX"})", {"web1"}},
               {"string keeps case", R"({"name": {"startsWith": "WEB"}})", {}},
               {"enum contains folds case", R"({"platform": {"equals": "Desktop"}})", {"web1"}},
               {"regex", R"({"name": {"regex": "1$"}})", {"db1", "web1"}},
               {"boolean", R"({"isRouter": true})", {"web1"}},
               {"boolean equals", R"({"isIngress": {"equals": true}})", {"edge"}},
               {"boolean false", R"({"isIngress": false})", {"db1", "web1"}},
               {"address", R"({"address": "100.64.0.1"})", {"web1"}},
           });
}

TEST(SelectorMatchingTest, NetworkFields) {
  RunCases(
      "network",
      {
          {"address is always present", R"({"address": null})", {}},
          {"addresses holds the normalised prefix", R"({"addresses": "10.0.0.0/24"})", {"office"}},
          {"address is the first normalised one",
           R"({"address": {"within": "10.0.0.0/8"}})",
           {"dc", "office", "svc"}},
          {"contains", R"({"addresses": {"contains": "10.1.2.0/24"}})", {"dc"}},
          {"contains keeps the family", R"({"addresses": {"contains": "fd00:1::5/128"}})", {"dc"}},
          {"ipv6 never matches ipv4", R"({"address": {"overlaps": "::/0"}})", {"vpn"}},
          {"overlaps", R"({"addresses": {"overlaps": "10.0.0.0/7"}})", {"dc", "office", "svc"}},
          {"type ignores case", R"({"type": "vpn"})", {"vpn"}},
          {"no type", R"({"type": null})", {"dc"}},
          {"services text", R"({"services": "tcp/22,tcp/443"})", {"svc"}},
          {"services in text order", R"({"services": "tcp/1000,tcp/22"})", {"svc2"}},
          {"no services", R"({"services": ""})", {"dc", "office", "vpn"}},
      });
}

TEST(SelectorMatchingTest, Relationships) {
  RunCases(
      "user",
      {
          {"group by name", R"({"inGroups": "ops-1"})", {"ann@example.com"}},
          {"group by id", R"({"inGroups": "g-ops"})", {"ann@example.com"}},
          {"group selector", R"({"inGroups": {"name": "devops"}})", {"bob@Sub.Example.com"}},
          {"group selector by id", R"({"inGroups": {"name": "g-dev"}})", {"bob@Sub.Example.com"}},
          {"in none of the groups",
           R"({"$not": {"inGroups": ["ops-1", "g-dev"]}})",
           {"cat@ab.com"}},
          {"owned node", R"({"node": {"os": "linux"}})", {"ann@example.com"}},
          {"owns no node", R"({"node": null})", {"cat@ab.com"}},
          {"owned node by name", R"({"node": ["db1"]})", {"bob@Sub.Example.com"}},
          {"group members", R"({"inGroups": {"users": "ann@example.com"}})", {"ann@example.com"}},
      });
  RunCases("node", {
                       {"owner by e-mail", R"({"owner": "ann@example.com"})", {"web1"}},
                       {"owner selector", R"({"owner": {"role": "regular"}})", {"db1"}},
                       {"without owner", R"({"owner": null})", {"edge"}},
                       {"tag by name", R"({"withTags": "web"})", {"web1"}},
                       {"some tag", R"({"withTags": {}})", {"web1"}},
                       {"not tagged", R"({"$not": {"withTags": "t-web"}})", {"db1", "edge"}},
                       {"reached network", R"({"networks": "dc"})", {"db1"}},
                       {"attached network", R"({"directNetworks": "dc"})", {}},
                       {"attached network by id", R"({"directNetworks": "net-c"})", {"db1"}},
                       {"network selector", R"({"networks": {"type": "joined-lan"}})", {"web1"}},
                       {"tag members", R"({"withTags": {"nodes": {"os": "linux"}}})", {"web1"}},
                   });
  RunCases(
      "network",
      {
          {"reached by a node", R"({"node": "db1"})", {"dc", "vpn"}},
          {"attached node", R"({"directNode": "db1"})", {"vpn"}},
          {"reachable via", R"({"reachableVia": "vpn"})", {"dc"}},
          {"reachable from", R"({"reachableFrom": "dc"})", {"vpn"}},
          {"zone", R"({"inZones": "core"})", {"office"}},
          {"zone members", R"({"inZones": {"networks": "office"}})", {"office"}},
          {"nested node selector", R"({"directNode": {"owner": {"role": "admin"}}})", {"office"}},
      });
}

TEST(SelectorMatchingTest, MemberExpansionLeavesTheSourceOut) {
  // Users in no group that has users. Only cat is in no other group; were the group itself a
  // candidate, cat's membership would flip with every evaluation.
  EXPECT_EQ(Members("user", R"({"$not": {"inGroups": {"users": {}}}})"),
            std::vector<std::string>{"cat@ab.com"});
  // Any key beside "users" makes the group itself a candidate again.
  EXPECT_EQ(Members("user", R"({"$not": {"inGroups": {"users": {}, "origin": {}}}})"),
            std::vector<std::string>{"invalid dynamic membership graph: Dynamic membership "
                                     "fixed-point evaluation did not converge"});
}

}  // namespace
}  // namespace cv::security
