// The graph's evaluation against the straightforward one over seeded random manifests: small,
// with nested aggregates, selectors that read each other's memberships and reachability,
// static cycles, reachableVia cycles and oscillations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/security/fixed_point_reference.h"
#include "pkg/security/manifest.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/policies.h"
#include "pkg/security/policy.h"
#include "pkg/security/security_testing.h"
#include "pkg/security/user.h"

namespace cv::security {
namespace {

using base::Json;

class ManifestGenerator {
 public:
  explicit ManifestGenerator(unsigned seed) : random_(seed) {}

  Json Next() {
    const int users = 2 + Pick(5), groups = 1 + Pick(4), nodes = 2 + Pick(6), tags = 1 + Pick(4);
    const int networks = 1 + Pick(4), zones = Pick(3);
    Json m = {{"id", "m"}};
    const auto ref = [&](const char* prefix, int n) {
      // By id or, now and then, by name.
      const int i = Pick(n);
      return Chance(4) ? fmt::format("{}-name-{}", prefix, i) : fmt::format("{}{}", prefix, i);
    };
    for (int i = 0; i < users; ++i) {
      Json u = {{"email", fmt::format("u{}@x", i)}, {"origin", "manual"}};
      if (Chance(2)) u["role"] = Chance(2) ? "admin" : "regular";
      if (Chance(2)) u["inGroupIds"] = {fmt::format("g{}", Pick(groups))};
      m["users"].push_back(u);
    }
    for (int i = 0; i < groups; ++i) {
      Json g = {{"id", fmt::format("g{}", i)},
                {"name", fmt::format("g-name-{}", i)},
                {"origin", "manual"}};
      // Parents from below keep the hierarchy acyclic, bar the odd static cycle.
      if (i > 0 && Chance(3)) g["inGroupIds"] = {fmt::format("g{}", Pick(i))};
      if (Chance(25)) g["inGroupIds"] = {fmt::format("g{}", Pick(groups))};
      Selectors(g, "include", 2, [&] { return UserSelector(groups, tags, networks); });
      Selectors(g, "exclude", 4, [&] { return UserSelector(groups, tags, networks); });
      m["groups"].push_back(g);
    }
    for (int i = 0; i < tags; ++i) {
      Json t = {{"id", fmt::format("t{}", i)},
                {"name", fmt::format("t-name-{}", i)},
                {"origin", "manual"}};
      if (i > 0 && Chance(3)) t["withTagIds"] = {fmt::format("t{}", Pick(i))};
      Selectors(t, "include", 2, [&] { return NodeSelector(groups, tags, networks, zones); });
      Selectors(t, "exclude", 4, [&] { return NodeSelector(groups, tags, networks, zones); });
      m["tags"].push_back(t);
    }
    for (int i = 0; i < zones; ++i) {
      Json z = {{"id", fmt::format("z{}", i)},
                {"name", fmt::format("z-name-{}", i)},
                {"origin", "manual"}};
      if (i > 0 && Chance(3)) z["inZoneIds"] = {fmt::format("z{}", Pick(i))};
      Selectors(z, "include", 2, [&] { return NetworkSelector(groups, tags, networks, zones); });
      Selectors(z, "exclude", 4, [&] { return NetworkSelector(groups, tags, networks, zones); });
      m["zones"].push_back(z);
    }
    for (int i = 0; i < networks; ++i) {
      Json n = {{"id", fmt::format("w{}", i)},
                {"name", fmt::format("w-name-{}", i)},
                {"origin", "manual"},
                {"address", fmt::format("10.{}.0.0/16", i)}};
      if (Chance(4)) {
        n["type"] = "service";
        n["services"] = {{{"protocol", "tcp"}, {"port", 443}}};
      }
      if (i > 0 && Chance(3)) n["reachableViaIds"] = {fmt::format("w{}", Pick(i))};
      if (zones > 0 && Chance(2)) n["inZoneIds"] = {fmt::format("z{}", Pick(zones))};
      if (Chance(5)) {
        n["reachableViaInclude"] = {Chance(2) ? Json{{"name", ref("w-name-", networks)}}
                                              : NetworkSelector(groups, tags, networks, zones)};
      }
      if (Chance(8)) n["reachableViaExclude"] = {NetworkSelector(groups, tags, networks, zones)};
      m["networks"].push_back(n);
    }
    const char* const os[] = {"linux", "windows", "macos"};
    for (int i = 0; i < nodes; ++i) {
      Json n = {{"id", fmt::format("n{}", i)}, {"name", fmt::format("n-name-{}", i)},
                {"origin", "manual"},          {"address", fmt::format("100.64.0.{}", i + 1)},
                {"os", os[Pick(3)]},           {"isIngress", Chance(6)}};
      if (!Chance(4)) n["ownerEmail"] = fmt::format("u{}@x", Pick(users));
      if (Chance(2)) n["withTagIds"] = {fmt::format("t{}", Pick(tags))};
      if (Chance(2)) n["networkIds"] = {fmt::format("w{}", Pick(networks))};
      m["nodes"].push_back(n);
    }
    const auto subject = [&] {
      switch (Pick(5)) {
        case 0:
          return Json{{"type", "group"}, {"id", fmt::format("g{}", Pick(groups))}, {"name", ""}};
        case 1:
          return Json{{"type", "tag"}, {"id", fmt::format("t{}", Pick(tags))}, {"name", ""}};
        case 2:
          return Json{{"type", "user"}, {"id", fmt::format("u{}@x", Pick(users))}, {"name", ""}};
        case 3:
          return Json{{"type", "net"}, {"id", fmt::format("w{}", Pick(networks))}, {"name", ""}};
        default:
          return zones > 0
                     ? Json{{"type", "zone"}, {"id", fmt::format("z{}", Pick(zones))}, {"name", ""}}
                     : Json{{"type", "node"}, {"id", "n0"}, {"name", ""}};
      }
    };
    const Json kServices[] = {{{"protocol", "tcp"}, {"port", 22}},
                              {{"protocol", "tcp"}, {"port", 443}, {"id", "https"}},
                              {{"protocol", "udp"}, {"port", 53}}};
    const auto restricted = [&](Json side) {
      // Now and then one or two services, the same endpoint twice among them at times.
      if (Chance(3)) {
        for (int i = 1 + Pick(2); i > 0; --i) side["services"].push_back(kServices[Pick(3)]);
      }
      return side;
    };
    for (int i = 0; i < 4; ++i) {
      Json p = {{"id", fmt::format("p{}", i)},
                {"origin", "manual"},
                {"src", restricted(subject())},
                {"dst", restricted(subject())},
                {"isBidirectional", Chance(2)}};
      m["policies"].push_back(p);
    }
    return m;
  }

 private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  bool Chance(int one_in) { return Pick(one_in) == 0; }

  template <class Make>
  void Selectors(Json& aggregate, const char* key, int one_in, Make make) {
    if (!Chance(one_in)) return;
    aggregate[key] = Json::array();
    for (int i = 1 + Pick(2); i > 0; --i) aggregate[key].push_back(make());
  }

  Json UserSelector(int groups, int tags, int networks) {
    const std::string g =
        Chance(3) ? fmt::format("g-name-{}", Pick(groups)) : fmt::format("g{}", Pick(groups));
    switch (Pick(12)) {
      case 0:
        return {{"inGroups", g}};
      case 11:
        // The members of the named group's static parents.
        return {{"inGroups", {{"name", g}, {"inGroups", {{"users", {{"role", "admin"}}}}}}}};
      case 1:
        return {{"$not", {{"inGroups", g}}}};
      case 2:
        return {{"node", {{"withTags", fmt::format("t{}", Pick(tags))}}}};
      case 3:
        return {{"inGroups", {{"users", {{"email", {{"startsWith", "u1"}}}}}}}};
      case 4:
        return {{"email", {{"regex", "^u[0-2]@"}}}};
      case 5:
        return {{"role", "admin"}};
      case 6:
        return {{"inGroups", Chance(2) ? Json::object() : Json(nullptr)}};
      case 7:
        return {{"$or", {{{"inGroups", g}}, {{"email", {{"domain", "x"}}}}}}};
      case 8:
        return {{"node", {{"networks", {{"name", fmt::format("w-name-{}", Pick(networks))}}}}}};
      case 9:
        return {{"inGroups", {{"name", {{"startsWith", "g-name"}}}, {"users", Json::object()}}}};
      default:
        return {{"node", {{"owner", {{"inGroups", g}}}}}};
    }
  }

  Json NodeSelector(int groups, int tags, int networks, int zones) {
    const std::string t = fmt::format("t{}", Pick(tags));
    switch (Pick(11)) {
      case 0:
        return {{"withTags", t}};
      case 10:
        return {{"withTags", {{"name", t}, {"withTags", {{"nodes", {{"os", "linux"}}}}}}}};
      case 1:
        return {{"$not", {{"withTags", t}}}};
      case 2:
        return {{"owner", {{"inGroups", fmt::format("g{}", Pick(groups))}}}};
      case 3:
        if (zones > 0) return {{"networks", {{"inZones", fmt::format("z{}", Pick(zones))}}}};
        return {{"networks", Json::object()}};
      case 4:
        return {{"withTags", {{"nodes", {{"name", {{"startsWith", "n-name-1"}}}}}}}};
      case 5:
        return {{"os", "linux"}};
      case 6:
        return {{"withTags", {{"name", {{"startsWith", "t-name"}}}}}};
      case 7:
        return {{"directNetworks", {{"name", fmt::format("w-name-{}", Pick(networks))}}}};
      case 8:
        return {{"$and", {{{"os", {"linux", "macos"}}}, {{"$not", {{"withTags", t}}}}}}};
      default:
        return {{"owner", {{"node", {{"withTags", t}}}}}};
    }
  }

  Json NetworkSelector(int groups, int tags, int networks, int zones) {
    const std::string w = fmt::format("w-name-{}", Pick(networks));
    switch (Pick(8)) {
      case 0:
        if (zones > 0) return {{"inZones", fmt::format("z{}", Pick(zones))}};
        return {{"inZones", nullptr}};
      case 1:
        if (zones > 0) return {{"$not", {{"inZones", fmt::format("z{}", Pick(zones))}}}};
        return {{"$not", {{"inZones", Json::object()}}}};
      case 2:
        return {{"directNode", {{"withTags", fmt::format("t{}", Pick(tags))}}}};
      case 3:
        return {{"node", {{"owner", {{"inGroups", fmt::format("g{}", Pick(groups))}}}}}};
      case 4:
        return {{"reachableVia", {{"name", w}}}};
      case 5:
        return {{"name", w}};
      case 6:
        return {{"inZones", {{"networks", {{"name", w}}}}}};
      default:
        return {{"reachableFrom", Json::object()}};
    }
  }

  std::mt19937 random_;
};

// Everything a resolved policy carries that a reader can see.
std::string Describe(const Policy& p) {
  const auto services = [](const Subject& s) {
    return s.services.IsAbsent() ? std::string("absent") : std::to_string(s.services.size());
  };
  return fmt::format("{} | {} | {} | {} {} | {} {}", p.String(), p.id, p.SecurityObject().dump(),
                     p.is_bidirectional_opt.has_value(), p.is_enabled_opt.has_value(),
                     services(p.src), services(p.dst));
}

// Every active policy through the compiler's resolution steps, with this membership graph.
std::vector<std::string> Resolved(const Manifest& m, const DynamicMembershipGraph& graph) {
  std::vector<std::string> out;
  for (const PolicyRef& policy : m.active_policies()) {
    const Policies resolved =
        Policies{policy}
            .ResolveCollectionsToEntities(&graph)
            .AddIngressNodesOnBehalfOfSrcUsers(EntitiesOfSlice(m.ingress_nodes()))
            .ResolveSrcUsersToNodes()
            .ResolveDstUsersToNodes()
            .ExpandServices()
            .ExpandDirection();
    for (const PolicyRef& p : resolved) out.push_back(Describe(*p));
  }
  return out;
}

// The same steps one policy at a time with the policy's own expansions, every result a new
// derived policy.
std::vector<std::string> ResolvedOneByOne(const Manifest& m, const DynamicMembershipGraph& graph) {
  const auto each = [](const Policies& in, auto expand) {
    Policies out;
    for (const PolicyRef& p : in) out.AddUnique(expand(*p));
    return out;
  };
  const auto users_to_nodes = [](const EntityRef& e) {
    const auto* user = dynamic_cast<const User*>(e.get());
    return user != nullptr ? user->ResolveToNodes() : Entities{e};
  };
  std::vector<std::string> out;
  for (const PolicyRef& policy : m.active_policies()) {
    Policies step = each(Policies{policy}, [&](const Policy& p) {
      return p.ExpandWithEntities(graph.ResolveAggregate(p.src.entity),
                                  graph.ResolveAggregate(p.dst.entity));
    });
    step = each(step, [&](const Policy& p) {
      Entities srcs{p.src.entity};
      if (dynamic_cast<const User*>(p.src.entity.get()) != nullptr) {
        srcs.Add(EntitiesOfSlice(m.ingress_nodes()));
      }
      return p.ExpandWithSrcEntities(srcs);
    });
    step = each(step, [&](const Policy& p) {
      return p.ExpandWithSrcEntities(users_to_nodes(p.src.entity));
    });
    step = each(step, [&](const Policy& p) {
      return p.ExpandWithDstEntities(users_to_nodes(p.dst.entity));
    });
    step = each(step, [](const Policy& p) { return p.ExpandServices(); });
    step = each(step, [](const Policy& p) { return p.ExpandDirection(); });
    for (const PolicyRef& p : step) out.push_back(Describe(*p));
  }
  return out;
}

TEST(FixedPointPropertyTest, RepeatingSnapshotsEndAsTheLimitWould) {
  struct Case {
    const char* name;
    const char* manifest;
    std::size_t limit;
    std::vector<std::string> messages;
  };
  const std::string not_converged = "Dynamic membership fixed-point evaluation did not converge";
  const Case cases[] = {
      {"two groups flip each other (period 4)",
       R"({"id": "m", "users": [{"email": "u@x", "origin": ""}],
           "groups": [{"id": "a", "name": "A", "origin": "", "include": [{"$not": {"inGroups": "b"}}]},
                      {"id": "b", "name": "B", "origin": "", "include": [{"inGroups": "a"}]}]})",
       12,
       {not_converged}},
      {"three groups rotate (period 6)",
       R"({"id": "m", "users": [{"email": "u@x", "origin": ""}, {"email": "v@x", "origin": ""}],
           "groups": [{"id": "a", "name": "A", "origin": "", "include": [{"$not": {"inGroups": "c"}}]},
                      {"id": "b", "name": "B", "origin": "", "include": [{"inGroups": "a"}]},
                      {"id": "c", "name": "C", "origin": "", "include": [{"inGroups": "b"}]}]})",
       16,
       {not_converged}},
      {"a tag oscillates beside a self edge",
       R"({"id": "m",
           "nodes": [{"id": "n", "name": "n", "origin": "", "address": "100.64.0.1"}],
           "tags": [{"id": "t", "name": "t", "origin": "", "include": [{"$not": {"withTags": "t"}}]}],
           "networks": [{"id": "w", "name": "w", "origin": "",
                         "reachableViaInclude": [{"name": "w"}]}]})",
       12,
       {not_converged, "network:w effective reachableVia contains itself",
        "reachableVia cycle: w -> w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Manifest> m = testing::ImportJSON(c.manifest);
    ASSERT_TRUE(m);
    const FixedPointTestPeer::Outcome got = FixedPointTestPeer::Evaluated(*m);
    EXPECT_EQ(got.messages, c.messages);
    EXPECT_EQ(got.evaluations, c.limit);
    EXPECT_EQ(got, FixedPointTestPeer::Reference(*m));
  }
}

TEST(FixedPointPropertyTest, EvaluationAgreesWithTheStraightforwardOne) {
  ManifestGenerator generator(20261215);
  int converged = 0, oscillating = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    const Json request = generator.Next();
    SCOPED_TRACE(request.dump());
    std::shared_ptr<Manifest> m = testing::ImportJSON(request.dump());
    ASSERT_TRUE(m);
    const FixedPointTestPeer::Outcome want = FixedPointTestPeer::Reference(*m);
    const FixedPointTestPeer::Outcome got = FixedPointTestPeer::Evaluated(*m);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.evaluations, want.evaluations);
    EXPECT_EQ(got.members, want.members);
    EXPECT_EQ(got.edges, want.edges);

    // The public construction gives the same verdict.
    base::Result<std::shared_ptr<DynamicMembershipGraph>> built = NewDynamicMembershipGraph(*m);
    if (want.messages.empty()) {
      ASSERT_TRUE(built.ok()) << built.error().Message();
      EXPECT_EQ((*built)->FixedPointEvaluations(), want.evaluations);
      const std::vector<std::string> reference_policies = ResolvedOneByOne(*m, *want.graph);
      EXPECT_EQ(Resolved(*m, **built), reference_policies);
      ++converged;
    } else {
      ASSERT_FALSE(built.ok());
      std::string text = "invalid dynamic membership graph: ";
      for (std::size_t j = 0; j < want.messages.size(); ++j) {
        text += (j == 0 ? "" : "; ") + want.messages[j];
      }
      EXPECT_EQ(built.error().Message(), text);
      if (want.messages[0] == "Dynamic membership fixed-point evaluation did not converge") {
        ++oscillating;
      } else {
        ++refused;
      }
    }
  }
  // The generator keeps producing every kind of case.
  EXPECT_GE(converged, 100);
  EXPECT_GE(oscillating, 10);
  EXPECT_GE(refused, 5);
}

}  // namespace
}  // namespace cv::security
