#include "pkg/runtime/component/connectivity/compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/connectivity/identity.h"
#include "pkg/runtime/component/connectivity/compiler_testing.h"
#include "pkg/security/address.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_testing.h"
#include "pkg/security/service.h"
#include "pkg/security/services.h"
#include "pkg/security/subject.h"

namespace cv::component::connectivity {
namespace {

using testing::ImportText;

// Nodes a (local), b, c; networks "empty" (no nodes, one address), "bare" (node c, no
// addresses), "broken" (node c, an address that does not parse) and "site" (node "bad", whose
// address does not parse); plus policies.
std::string ManifestWith(const std::string& extra_nodes, const std::string& policies) {
  return R"({"id": "m",
    "nodes": [
      {"id": "a", "name": "a", "address": "100.64.0.1"},
      {"id": "b", "name": "b", "address": "100.64.0.2"},
      {"id": "c", "name": "c", "address": "100.64.0.3", "networkIds": ["bare", "broken"]},
      {"id": "bad", "name": "bad", "address": "not-an-ip", "networkIds": ["site"]})" +
         extra_nodes + R"(],
    "networks": [
      {"id": "empty", "name": "empty", "addresses": ["10.0.1.0/24"]},
      {"id": "bare", "name": "bare"},
      {"id": "broken", "name": "broken", "addresses": ["nope"]},
      {"id": "site", "name": "site", "addresses": ["10.0.2.0/24"]}],
    "policies": [)" +
         policies + "]}";
}

std::string Policy(const std::string& src, const std::string& dst, const std::string& more = "") {
  return R"({"id": "p1", "src": )" + src + R"(, "dst": )" + dst + more + "}";
}

std::string Node(const std::string& id, const std::string& services = "") {
  return R"({"type": "node", "id": ")" + id + R"(")" +
         (services.empty() ? "" : R"(, "services": )" + services) + "}";
}

std::string Net(const std::string& id) { return R"({"type": "net", "id": ")" + id + R"("})"; }

TEST(CompilerTest, EveryDiagnosticWithItsMessage) {
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> want;  // code, message
  };
  const std::string ssh = R"([{"protocol": "tcp", "port": 22}])";
  const Case cases[] = {
      {"source network without nodes",
       ManifestWith("", Policy(Net("empty"), Node("a"))),
       {{"unverified_source_nodes", R"(policy "p1" has no source owner nodes)"}}},
      {"destination network without nodes",
       ManifestWith("", Policy(Node("a"), Net("empty"))),
       {{"unverified_destination_nodes", R"(policy "p1" has no destination nodes)"}}},
      {"source prefix does not parse",
       ManifestWith("", Policy(Net("broken"), Node("a"))),
       {{"unverified_source_prefix",
         R"(policy "p1": network "broken" address "nope": )"
         R"(invalid IP prefix "nope": ParseAddr("nope"): unable to parse IP)"}}},
      {"source without prefixes",
       ManifestWith("", Policy(Net("bare"), Node("a"))),
       {{"unverified_source_prefix", R"(policy "p1" has no source prefixes)"}}},
      {"destination prefix does not parse",
       ManifestWith("", Policy(Node("a"), Node("bad"))),
       {{"unverified_destination_prefix",
         R"(policy "p1": node "bad" address: invalid IP prefix "not-an-ip": )"
         R"(ParseAddr("not-an-ip"): unable to parse IP)"}}},
      {"destination without prefixes",
       ManifestWith("", Policy(Node("a"), Net("bare"))),
       {{"unverified_destination_prefix", R"(policy "p1" has no destination prefixes)"}}},
      {"conflicting protocols",
       ManifestWith("", Policy(Node("a", ssh), Node("b", R"([{"protocol": "UDP", "port": 53}])"))),
       {{"unverified_traffic_selector",
         R"(policy "p1": destination services: conflicting protocols "tcp" and "udp")"}}},
      {"port above range",
       ManifestWith("", Policy(Node("a"), Node("b", R"([{"protocol": "tcp", "port": 70000}])"))),
       {{"unverified_traffic_selector",
         R"(policy "p1": destination services: port 70000 out of range)"}}},
      {"negative port",
       ManifestWith("", Policy(Node("a", R"([{"protocol": "tcp", "port": -1}])"), Node("b"))),
       {{"unverified_traffic_selector", R"(policy "p1": source services: port -1 out of range)"}}},
      {"blank destination id",
       ManifestWith(R"(, {"id": "  ", "name": "blank", "address": "100.64.0.9"})",
                    Policy(Node("a"), Node("  "))),
       {{"unverified_target_identity",
         R"(policy "p1": target destination subject ID must not be empty)"}}},
      {"private source through a node without address",
       ManifestWith("", Policy(R"({"type": "net", "id": "site"})", Node("a"),
                               R"(, "sourceNetworkMode": "private")")),
       {{"unverified_projection_identity",
         R"(policy "p1": private source node address: invalid IP prefix "not-an-ip": )"
         R"(ParseAddr("not-an-ip"): unable to parse IP)"}}},
      {"blank source node id",
       ManifestWith(R"(, {"id": "  ", "name": "blank", "address": "100.64.0.9"})",
                    Policy(Node("  "), Node("a"))),
       {{"unverified_route_identity", R"(policy "p1": route node IDs must not be empty)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<security::Manifest> manifest = ImportText(c.manifest);
    ASSERT_NE(manifest, nullptr);
    const CompiledPolicy got = Compile(manifest.get(), "a");
    std::vector<std::pair<std::string, std::string>> diagnostics;
    for (const Diagnostic& d : got.diagnostics) diagnostics.emplace_back(d.code, d.message);
    EXPECT_EQ(diagnostics, c.want);
    EXPECT_TRUE(got.routes.empty());
  }
}

TEST(CompilerTest, AddressSourceHasNoNodes) {
  std::shared_ptr<security::Manifest> manifest = ImportText(ManifestWith("", ""));
  ASSERT_NE(manifest, nullptr);
  // The import knows no address subjects; the resolvers make them.
  security::Policy policy;
  policy.id = "p1";
  policy.src = security::NewSubject(security::NewAddress("10.0.0.1"), {});
  policy.dst = security::NewSubject(manifest->nodes_by_id().at("a")->Ref(), {});
  manifest = security::testing::Edited(*manifest, [&](security::Manifest::Fields& m) {
    m.active_policies.push_back(std::make_shared<security::Policy>(policy));
  });
  const CompiledPolicy got = Compile(manifest.get(), "a");
  ASSERT_EQ(got.diagnostics.size(), 1u);
  EXPECT_EQ(got.diagnostics[0].code, "unverified_source_nodes");
  EXPECT_EQ(got.diagnostics[0].message, R"(policy "p1" has no source owner nodes)");
}

TEST(CompilerTest, PortZeroAddsNoRange) {
  std::shared_ptr<security::Manifest> manifest = ImportText(
      ManifestWith("", Policy(Node("a"), Node("b", R"([{"protocol": " TCP ", "port": 0}])"))));
  ASSERT_NE(manifest, nullptr);
  const CompiledPolicy got = Compile(manifest.get(), "a");
  EXPECT_TRUE(got.diagnostics.empty());
  ASSERT_EQ(got.routes.size(), 1u);
  TrafficSelector tcp;
  tcp.protocol = "tcp";
  EXPECT_EQ(got.routes[0].traffic_selector, tcp);
  EXPECT_EQ(got.routes[0].dst_services,
            (std::vector<PolicyRouteService>{{.id = "", .protocol = "tcp", .port = 0}}));
}

// Selectors and route services are worked out once per service pair or service and reused: each
// route still carries those of its own policy's services, within one policy's expansion and across
// policies, and a broken selector between other nodes is reported however many valid ones come
// before and after it.
TEST(CompilerTest, EachRouteHasItsPolicysSelector) {
  const std::string ssh = R"({"protocol": "tcp", "port": 22})";
  const std::string dns = R"({"protocol": "udp", "port": 53})";
  const auto policy = [](const std::string& id, const std::string& src, const std::string& dst) {
    return R"({"id": ")" + id + R"(", "src": )" + src + R"(, "dst": )" + dst + "}";
  };
  std::shared_ptr<security::Manifest> manifest = ImportText(
      ManifestWith("", policy("p1", Node("a"), Node("b", "[" + ssh + ", " + dns + "]")) + ", " +
                           policy("p2", Node("a"), Node("c", "[" + dns + "]")) + ", " +
                           policy("p3", Node("b", "[" + ssh + "]"), Node("c", "[" + dns + "]")) +
                           ", " + policy("p4", Node("b"), Node("c", "[" + ssh + "]")) + ", " +
                           policy("p5", Node("a"), Node("b", "[" + ssh + "]"))));
  ASSERT_NE(manifest, nullptr);
  const CompiledPolicy got = Compile(manifest.get(), "a");
  ASSERT_EQ(got.diagnostics.size(), 1u);
  EXPECT_EQ(got.diagnostics[0].message,
            R"(policy "p3": destination services: conflicting protocols "tcp" and "udp")");
  // Destination node, protocol, destination port, the ports of the destination services and the
  // policies of each route.
  using RouteSummary =
      std::tuple<std::string, std::string, int, std::vector<int>, std::vector<std::string>>;
  std::vector<RouteSummary> routes;
  for (const PolicyRoute& route : got.routes) {
    ASSERT_EQ(route.traffic_selector.destination_ports.size(), 1u);
    std::vector<std::string> policies;
    for (const PolicyReference& ref : route.policies) policies.push_back(ref.id);
    std::vector<int> service_ports;
    for (const PolicyRouteService& service : route.dst_services) {
      service_ports.push_back(service.port);
    }
    routes.emplace_back(route.dst_node_id, route.traffic_selector.protocol,
                        route.traffic_selector.destination_ports[0].start, service_ports, policies);
  }
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<RouteSummary>{
                        {"b", "tcp", 22, {22}, {"p1", "p5"}},
                        {"b", "udp", 53, {53}, {"p1"}},
                        {"c", "udp", 53, {53}, {"p2"}},
                    }));
}

// Two destination nodes whose ids differ only in blanks lead to one target, named by the one of
// its routes with the least id, whichever policy comes first.
TEST(CompilerTest, DestinationsDifferingInBlanksShareATargetNamedByTheLeastRouteID) {
  const std::string padded = R"(, {"id": " b", "name": "padded b", "address": "100.64.0.9"})";
  for (const bool padded_first : {false, true}) {
    SCOPED_TRACE(padded_first);
    const std::string to_b =
        R"({"id": "p1", "src": )" + Node("a") + R"(, "dst": )" + Node("b") + "}";
    const std::string to_padded =
        R"({"id": "p2", "src": )" + Node("a") + R"(, "dst": )" + Node(" b") + "}";
    std::shared_ptr<security::Manifest> manifest = ImportText(
        ManifestWith(padded, padded_first ? to_padded + ", " + to_b : to_b + ", " + to_padded));
    ASSERT_NE(manifest, nullptr);
    const CompiledPolicy got = Compile(manifest.get(), "a");
    ASSERT_EQ(got.routes.size(), 2u);
    ASSERT_EQ(got.targets.size(), 1u);
    const PolicyRoute& least = got.routes[0].id < got.routes[1].id ? got.routes[0] : got.routes[1];
    EXPECT_EQ(got.targets[0].dst.id, least.dst.id);
    EXPECT_EQ(got.targets[0].label, least.dst.id == "b" ? "b" : "padded b");
  }
}

// A target's label is the trimmed name of the manifest record of its destination's type and id,
// or the id when the name is blank; a network's type comes along.
TEST(CompilerTest, TargetsAreLabelledByTheRecordsOfTheirIDs) {
  std::shared_ptr<security::Manifest> manifest =
      ImportText(R"({"id": "m",
    "nodes": [
      {"id": "a", "name": "a", "address": "100.64.0.1"},
      {"id": "b", "name": " b name ", "address": "100.64.0.2", "networkIds": ["named"]},
      {"id": "c", "name": "  ", "address": "100.64.0.3", "networkIds": ["unnamed"]}],
    "networks": [
      {"id": "named", "name": " office ", "type": " lan ", "addresses": ["10.1.0.0/24"]},
      {"id": "unnamed", "name": " ", "addresses": ["10.2.0.0/24"]}],
    "policies": [)" +
                 Policy(Node("a"), Node("b")) + ", " + Policy(Node("a"), Node("c")) + ", " +
                 Policy(Node("a"), Net("named")) + ", " + Policy(Node("a"), Net("unnamed")) + "]}");
  ASSERT_NE(manifest, nullptr);
  const CompiledPolicy got = Compile(manifest.get(), "a");
  EXPECT_TRUE(got.diagnostics.empty());
  // Destination type and id, label and network type of each target.
  using TargetSummary = std::tuple<std::string, std::string, std::string, std::string>;
  std::vector<TargetSummary> targets;
  for (const Target& target : got.targets) {
    targets.emplace_back(target.dst.type, target.dst.id, target.label,
                         target.destination_network_type);
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<TargetSummary>{
                         {"net", "named", "office", "lan"},
                         {"net", "unnamed", "unnamed", ""},
                         {"node", "b", "b name", ""},
                         {"node", "c", "c", ""},
                     }));
}

// Of two nodes of one id the import indexes the later: a route to the earlier one leads to a
// target labelled by the later.
TEST(CompilerTest, TargetOfARepeatedNodeIDIsLabelledByTheIndexedRecord) {
  std::shared_ptr<security::Manifest> manifest = ImportText(R"({"id": "m",
    "nodes": [
      {"id": "a", "name": "a", "address": "100.64.0.1"},
      {"id": "b", "name": "earlier b", "address": "100.64.0.2"},
      {"id": "b", "name": "later b", "address": "100.64.0.3"}],
    "policies": []})");
  ASSERT_NE(manifest, nullptr);
  ASSERT_EQ(manifest->nodes().size(), 3u);
  const security::Node* earlier = manifest->nodes()[1];
  ASSERT_NE(manifest->nodes_by_id().at("b"), earlier);
  security::Policy policy;
  policy.id = "p1";
  policy.src = security::NewSubject(manifest->nodes_by_id().at("a")->Ref(), {});
  policy.dst = security::NewSubject(earlier->Ref(), {});
  manifest = security::testing::Edited(*manifest, [&](security::Manifest::Fields& m) {
    m.active_policies.push_back(std::make_shared<security::Policy>(policy));
  });
  const CompiledPolicy got = Compile(manifest.get(), "a");
  ASSERT_EQ(got.routes.size(), 1u);
  EXPECT_EQ(got.routes[0].dst_prefixes[0].String(), "100.64.0.2/32");
  ASSERT_EQ(got.targets.size(), 1u);
  EXPECT_EQ(got.targets[0].label, "later b");
}

// A target's eligible sources are the distinct source subjects of its routes from the local
// node, by type, then id, whatever order the routes come in and however many entities stand for
// one subject; each with its name.
TEST(CompilerTest, EligibleSourcesAreTheDistinctSourcesOfTheRoutesFromTheLocalNode) {
  std::shared_ptr<security::Manifest> manifest = ImportText(R"({"id": "m",
    "nodes": [
      {"id": "a", "name": "a name", "address": "100.64.0.1", "networkIds": ["lan"]},
      {"id": "a", "name": "other a", "address": "100.64.0.9"},
      {"id": "b", "name": "b", "address": "100.64.0.2"}],
    "networks": [{"id": "lan", "name": "lan name", "addresses": ["10.1.0.0/24"]}],
    "policies": []})");
  ASSERT_NE(manifest, nullptr);
  ASSERT_EQ(manifest->nodes().size(), 3u);
  const security::EntityRef b = manifest->nodes_by_id().at("b")->Ref();
  const security::EntityRef sources[] = {manifest->nodes()[0]->Ref(), manifest->nodes()[1]->Ref(),
                                         manifest->networks_by_id().at("lan")->Ref()};
  manifest = security::testing::Edited(*manifest, [&](security::Manifest::Fields& m) {
    // Each source to several ports in turn, so that their routes interleave.
    for (const int port : {22, 53, 80, 443}) {
      for (const security::EntityRef& source : sources) {
        security::Policy policy;
        policy.id = "p" + std::to_string(port);
        policy.src = security::NewSubject(source, {});
        policy.dst = security::NewSubject(
            b, security::Services::Present({std::make_shared<security::Service>(
                   security::Service{.id = std::nullopt, .protocol = "tcp", .port = port})}));
        m.active_policies.push_back(std::make_shared<security::Policy>(policy));
      }
    }
  });
  const CompiledPolicy got = Compile(manifest.get(), "a");
  EXPECT_TRUE(got.diagnostics.empty());
  EXPECT_EQ(got.routes.size(), 12u);
  ASSERT_EQ(got.targets.size(), 1u);
  const Target& target = got.targets[0];
  EXPECT_EQ(target.dst, (SubjectRef{"node", "b"}));
  EXPECT_EQ(target.eligible_sources, (std::vector<SubjectRef>{{"net", "lan"}, {"node", "a"}}));
  EXPECT_EQ(target.eligible_source_names,
            (std::map<SubjectRef, std::string>{{{"net", "lan"}, "lan name"},
                                               {{"node", "a"}, "other a"}}));
  EXPECT_EQ(target.availability, "available");
}

// Route ids are digested in batches that end inside one policy and span two: each route still
// has the id of its own identity, and a local network the routes of its policy's ids.
TEST(CompilerTest, BatchedRouteIDsAreEachRoutesOwn) {
  std::string wide_addresses;
  for (int i = 0; i < 40; ++i) {
    wide_addresses += (i > 0 ? ", \"10.1." : "\"10.1.") + std::to_string(i) + ".0/24\"";
  }
  std::shared_ptr<security::Manifest> manifest = ImportText(R"({"id": "m",
    "nodes": [
      {"id": "a", "name": "a", "address": "100.64.0.1", "networkIds": ["lan"]},
      {"id": "b", "name": "b", "address": "100.64.0.2"},
      {"id": "c", "name": "c", "address": "100.64.0.3", "networkIds": ["wide"]}],
    "networks": [
      {"id": "lan", "name": "lan", "addresses": ["192.168.0.0/24"]},
      {"id": "wide", "name": "wide", "addresses": [)" + wide_addresses +
                                                            R"(]}],
    "policies": [)" + Policy(Node("a"), Node("b")) + ", " + Policy(Net("lan"), Net("wide")) +
                                                            "]}");
  ASSERT_NE(manifest, nullptr);
  const CompiledPolicy got = Compile(manifest.get(), "a");
  ASSERT_EQ(got.routes.size(), 41u);
  std::vector<RouteID> lan_ids;
  for (const PolicyRoute& route : got.routes) {
    const base::Result<RouteID> want = ::cv::connectivity::BuildRouteID({
        .src_node_id = route.src_node_id,
        .dst_node_id = route.dst_node_id,
        .src = route.src,
        .dst = route.dst,
        .src_prefixes = route.src_prefixes,
        .dst_prefixes = route.dst_prefixes,
        .packet_src_prefixes = route.packet_src_prefixes,
        .packet_dst_prefixes = route.packet_dst_prefixes,
        .source_network_mode = route.source_network_mode,
        .traffic_selector = route.traffic_selector,
    });
    ASSERT_TRUE(want.ok()) << want.error().Message();
    EXPECT_EQ(route.id, *want) << route.dst_prefixes[0].String();
    if (route.src.id == "lan") lan_ids.push_back(route.id);
  }
  std::sort(lan_ids.begin(), lan_ids.end());
  ASSERT_EQ(got.local_networks.size(), 1u);
  EXPECT_EQ(got.local_networks[0].network_id, "lan");
  EXPECT_EQ(got.local_networks[0].route_ids, lan_ids);
  EXPECT_EQ(lan_ids.size(), 40u);
}

TEST(CompilerTest, WithoutManifestOrLocalNode) {
  const CompiledPolicy no_manifest = Compile(nullptr, " a ");
  CompiledPolicy only_id;
  only_id.local_node_id = "a";
  EXPECT_EQ(no_manifest, only_id);

  // No this-node in the manifest and a blank id: the one diagnostic and nothing else.
  std::shared_ptr<security::Manifest> manifest =
      ImportText(ManifestWith("", Policy(Node("a"), Node("b"))));
  ASSERT_NE(manifest, nullptr);
  CompiledPolicy want;
  want.diagnostics = {
      {"missing_local_node", "cannot compile connectivity routes without a local node ID"}};
  EXPECT_EQ(Compile(manifest.get(), " \t"), want);
}

}  // namespace
}  // namespace cv::component::connectivity
