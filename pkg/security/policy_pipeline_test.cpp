#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/security/manifest.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/policies.h"
#include "pkg/security/security_testing.h"
#include "pkg/security/subjects.h"

namespace cv::security {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kManifest = R"({"id": "m",
  "users": [{"email": "ann@x", "origin": ""}, {"email": "bob@x", "origin": ""},
            {"email": "cat@x", "origin": "", "inGroupIds": ["g-staff"]}],
  "groups": [{"id": "g-empty", "name": "nobody", "origin": ""},
             {"id": "g-staff", "name": "staff", "origin": ""},
             {"id": "g-dyn", "name": "dynamic", "origin": "", "include": [{"email": "ann@x"}]}],
  "nodes": [
    {"id": "n1", "name": "laptop", "origin": "", "address": "100.64.0.1", "ownerEmail": "ann@x"},
    {"id": "n2", "name": "phone", "origin": "", "address": "100.64.0.2", "ownerEmail": "ann@x"},
    {"id": "n3", "name": "gateway", "origin": "", "address": "100.64.0.3", "isIngress": true,
     "isSelf": true, "networkIds": ["lan"], "withTagIds": ["t-a"]},
    {"id": "n4", "name": "server", "origin": "", "address": "100.64.0.4", "withTagIds": ["t-b"]}],
  "tags": [{"id": "t-a", "name": "a", "origin": ""}, {"id": "t-b", "name": "b", "origin": ""}],
  "networks": [{"id": "lan", "name": "lan", "origin": "", "address": "10.0.0.0/24"},
               {"id": "wan", "name": "wan", "origin": "", "address": "10.9.0.0/16",
                "reachableViaIds": ["lan"]}],
  "policies": [
    {"id": "p-empty", "origin": "", "src": {"type": "group", "id": "g-empty", "name": ""},
     "dst": {"type": "net", "id": "lan", "name": ""}},
    {"id": "p-ann", "origin": "", "src": {"type": "user", "id": "ann@x", "name": ""},
     "dst": {"type": "tag", "id": "t-b", "name": "",
             "services": [{"protocol": "tcp", "port": 22}, {"protocol": "tcp", "port": 80}]}},
    {"id": "p-bob", "origin": "", "src": {"type": "user", "id": "bob@x", "name": ""},
     "dst": {"type": "node", "id": "n4", "name": ""}},
    {"id": "p-dyn", "origin": "", "src": {"type": "group", "id": "g-dyn", "name": ""},
     "dst": {"type": "net", "id": "wan", "name": ""}}]})";

class PolicyPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = testing::ImportJSON(kManifest);
    ASSERT_TRUE(manifest_);
    ASSERT_TRUE(manifest_->BuildDynamicMembershipGraph().ok());
  }

  Policies One(const std::string& id) const {
    for (const PolicyRef& p : manifest_->policies()) {
      if (p->id == id) return Policies{p};
    }
    ADD_FAILURE() << "no policy " << id;
    return {};
  }

  // Steps 1 to 5 of the connectivity compiler for one policy.
  Policies Compile(const Policies& policies) const {
    return policies.ResolveCollectionsToEntities(manifest_->dynamic_membership_graph().get())
        .AddIngressNodesOnBehalfOfSrcUsers(EntitiesOfSlice(manifest_->ingress_nodes()))
        .ResolveSrcUsersToNodes()
        .ResolveDstUsersToNodes()
        .ExpandServices();
  }

  static std::vector<std::string> Texts(const Policies& policies) {
    std::vector<std::string> out;
    for (const PolicyRef& p : policies) out.push_back(p->String());
    return out;
  }

  std::shared_ptr<Manifest> manifest_;
};

TEST_F(PolicyPipelineTest, CompilerSteps) {
  EXPECT_THAT(Compile(One("p-empty")), IsEmpty());
  // Two owned nodes and one ingress node: three sources, times two destination services.
  EXPECT_THAT(Texts(Compile(One("p-ann"))),
              UnorderedElementsAre("laptop -> tcp://server:22", "laptop -> tcp://server:80",
                                   "phone -> tcp://server:22", "phone -> tcp://server:80",
                                   "gateway -> tcp://server:22", "gateway -> tcp://server:80"));
  // A user without nodes is carried by the ingress node alone.
  EXPECT_THAT(Texts(Compile(One("p-bob"))), ElementsAre("gateway -> server"));
  // Without ingress nodes such a user leaves no policy.
  EXPECT_THAT(One("p-bob").AddIngressNodesOnBehalfOfSrcUsers({}).ResolveSrcUsersToNodes(),
              IsEmpty());
  // Groups resolve by the evaluated members: ann is in g-dyn by selector only.
  EXPECT_THAT(Texts(Compile(One("p-dyn"))),
              UnorderedElementsAre("laptop -> net:wan", "phone -> net:wan", "gateway -> net:wan"));
  EXPECT_THAT(One("p-dyn").ResolveCollectionsToEntities(nullptr), IsEmpty());
}

TEST_F(PolicyPipelineTest, NamedResolutions) {
  const Policies dyn = One("p-dyn");
  const DynamicMembershipGraph* graph = manifest_->dynamic_membership_graph().get();
  // wan is reachable via lan, so the graph adds lan's node; without a graph wan has none.
  EXPECT_THAT(Texts(dyn.ResolveDstNetworksToNodes(graph)), ElementsAre("group:dynamic -> gateway"));
  EXPECT_THAT(dyn.ResolveDstNetworksToNodes(nullptr), IsEmpty());
  EXPECT_THAT(Texts(dyn.ResolveDstNodesOrNetworksToAddresses()),
              ElementsAre("group:dynamic -> addr:10.9.0.0/16"));
  EXPECT_THAT(Texts(One("p-bob").ResolveDstNodesOrNetworksToAddresses()),
              ElementsAre("bob@x -> addr:100.64.0.4"));
  EXPECT_THAT(Texts(One("p-ann").ResolveDstTagsToNodes()),
              ElementsAre("ann@x -> tcp://server:22, tcp://server:80"));
  EXPECT_THAT(One("p-empty").ResolveSrcGroupsToUsers(), IsEmpty());
  EXPECT_THAT(Texts(One("p-ann").ExpandIngress(EntitiesOfSlice(manifest_->ingress_nodes()))),
              ElementsAre("ann@x -> tcp://tag:b:22, tcp://tag:b:80",
                          "gateway -> tcp://tag:b:22, tcp://tag:b:80"));
}

TEST_F(PolicyPipelineTest, Derivations) {
  const PolicyRef bob = One("p-bob")[0];
  PolicyRef renamed = bob->MakeUnidirectional();
  renamed->id = "other";
  EXPECT_EQ(Policies({bob, renamed}).MakeBidirectional().size(), 1u);
  EXPECT_THAT(Texts(Policies{bob}.SwapSrcAndDst()), ElementsAre("server -> bob@x"));
  const Policies bare = One("p-ann").RemoveServices();
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0]->dst.services.empty());
  EXPECT_FALSE(bare[0]->dst.services.IsAbsent());
  EXPECT_FALSE(bare[0]->is_bidirectional_opt);
  EXPECT_THAT(Texts(Policies{bob->MakeBidirectional()}.ExpandDirection()),
              ElementsAre("bob@x -> server", "server -> bob@x"));
}

TEST_F(PolicyPipelineTest, Filters) {
  const Entities nodes = EntitiesOfSlice(manifest_->nodes());
  const Entities networks = EntitiesOfSlice(manifest_->networks());
  const PolicyRef lan_to_gateway = One("p-bob")[0]->CloneWithSubjects(
      NewSubject(networks[0], Services()), NewSubject(nodes[2], Services()));
  const PolicyRef gateway_to_lan = lan_to_gateway->SwapSrcAndDst();
  const PolicyRef lan_to_wan = lan_to_gateway->CloneWithSubjects(
      NewSubject(networks[0], Services()), NewSubject(networks[1], Services()));
  const PolicyRef wan_to_gateway = lan_to_gateway->CloneWithSubjects(
      NewSubject(networks[1], Services()), NewSubject(nodes[2], Services()));
  const PolicyRef self = lan_to_gateway->CloneWithSubjects(NewSubject(nodes[2], Services()),
                                                           NewSubject(nodes[2], Services()));
  const Policies all{lan_to_gateway, gateway_to_lan, lan_to_wan, wan_to_gateway, self};
  EXPECT_THAT(Texts(all.WhereDifferentSrcAndDstNodesOrNetworksNotAttached()),
              ElementsAre("net:lan -> net:wan", "net:wan -> gateway"));
  EXPECT_THAT(Policies(all).WhereDifferentSrcAndDstNodesOrNetworksNotAttached().items(),
              ElementsAre(lan_to_wan, wan_to_gateway));
  EXPECT_EQ(all.WhereDifferentSrcAndDstEntities().size(), 4u);
  EXPECT_EQ(all.WhereSrcEntityIsA({kEntityTypeNetwork}).size(), 3u);
  EXPECT_EQ(all.WhereSrcEntityIsThisNode().size(), 2u);
  EXPECT_EQ(all.WhereDstEntityIs(Entities{networks[1]}).size(), 1u);
  EXPECT_EQ(all.WhereAnyEntityIs(Entities{networks[1]}).size(), 2u);

  auto ssh = std::make_shared<Service>();
  ssh->id = "ssh";
  ssh->protocol = "tcp";
  ssh->port = 22;
  const PolicyRef absent = lan_to_gateway;  // NewSubject with Services(): absent
  const PolicyRef empty = lan_to_gateway->RemoveServices();
  const PolicyRef with_ssh = lan_to_gateway->CloneWithSubjects(
      NewSubject(networks[0], Services{ssh}), NewSubject(nodes[2], Services()));
  const Policies services{absent, empty, with_ssh};
  EXPECT_THAT(services.WhereSrcServiceIsAbsentOrTypeIs({"ssh"}).items(),
              ElementsAre(absent, with_ssh));
  EXPECT_THAT(services.WhereSrcServiceTypeIs({"ssh"}).items(), ElementsAre(with_ssh));
  EXPECT_THAT(services.WhereSrcServiceIs(Services{ssh}).items(), ElementsAre(with_ssh));
}

TEST_F(PolicyPipelineTest, CollapseOverlapping) {
  const PolicyRef first = One("p-bob")[0];
  PolicyRef second = first->MakeUnidirectional();
  second->id = "second";
  EXPECT_THAT(Policies({first, second}).CollapseOverlapping().items(), ElementsAre(second));

  // A narrower policy goes, wherever it stands; unrelated ones stay in order.
  const Policies ann = One("p-ann").ResolveDstTagsToNodes().ExpandServices();
  ASSERT_EQ(ann.size(), 2u);
  const PolicyRef whole = ann[0]->RemoveServices();
  const PolicyRef other = One("p-dyn")[0];
  EXPECT_THAT(Policies({ann[0], other, whole, ann[1]}).CollapseOverlapping().items(),
              ElementsAre(other, whole));
}

TEST_F(PolicyPipelineTest, SortByText) {
  Policies policies = One("p-bob");
  policies.Add(One("p-ann"));
  policies.Add(One("p-dyn"));
  EXPECT_THAT(Texts(policies.Sort()), ElementsAre("ann@x -> tcp://tag:b:22, tcp://tag:b:80",
                                                  "bob@x -> server", "group:dynamic -> net:wan"));
}

// The hashed add-unique must keep exactly what a scan with Policy::Equal keeps, including its
// one-sided service rule and entities that equal nothing.
TEST_F(PolicyPipelineTest, HashedAddUniqueMatchesTheScan) {
  const PolicyRef base = One("p-bob")[0];
  std::vector<ServiceRef> services;
  for (int port : {22, 80}) {
    auto s = std::make_shared<Service>();
    s->protocol = "tcp";
    s->port = port;
    services.push_back(s);
  }
  auto nameless = std::make_shared<Node>();  // empty id: equals nothing
  const Entities entities{manifest_->nodes_by_id().at("n1")->Ref(),
                          manifest_->nodes_by_id().at("n2")->Ref(), nameless};
  const std::vector<Services> lists = {Services(), Services{services[0]}, Services{services[1]},
                                       Services{services[0], services[0]},
                                       Services{services[0], services[1]}};
  std::mt19937 random(7);
  Policies candidates;
  for (int i = 0; i < 400; ++i) {
    PolicyRef p = base->CloneWithSubjects(
        NewSubject(entities[random() % entities.size()], lists[random() % lists.size()]),
        NewSubject(entities[random() % entities.size()], lists[random() % lists.size()]));
    p->is_bidirectional = random() % 2 == 0;
    candidates.push_back(p);
  }
  Policies scanned;
  for (const PolicyRef& p : candidates) {
    if (!scanned.Contains(p)) scanned.push_back(p);
  }
  Policies hashed;
  hashed.AddUnique(candidates);
  EXPECT_EQ(hashed.items(), scanned.items());
}

// What a reader of a policy sees, raw flags and absent service lists included.
std::string Describe(const PolicyRef& p) {
  const auto services = [](const Subject& s) {
    return s.services.IsAbsent() ? std::string("absent") : std::to_string(s.services.size());
  };
  return p->String() + " | " + p->id.Text() + " | " +
         std::to_string(p->is_bidirectional_opt.has_value()) +
         std::to_string(p->is_enabled_opt.has_value()) + " | " + services(p->src) + " " +
         services(p->dst);
}

std::vector<std::string> Describe(const Policies& policies) {
  std::vector<std::string> out;
  for (const PolicyRef& p : policies) out.push_back(Describe(p));
  return out;
}

// Each list step keeps what building every derivation of every policy and scanning with
// Policy::Equal keeps: one policy's derivations de-duplicated among themselves, then added to
// the list. Service lists with repeats and resolvers that repeat entities make derivations
// that equal each other one way only.
TEST_F(PolicyPipelineTest, ListStepsKeepWhatScanningEveryDerivationKeeps) {
  const PolicyRef base = One("p-bob")[0];
  std::vector<ServiceRef> services;
  for (const auto& [id, port] :
       std::vector<std::pair<const char*, int>>{{nullptr, 22}, {nullptr, 80}, {"ssh", 22}}) {
    auto s = std::make_shared<Service>();
    if (id != nullptr) s->id = id;
    s->protocol = "tcp";
    s->port = port;
    services.push_back(s);
  }
  auto nameless = std::make_shared<Node>();  // empty id: equals nothing
  const EntityRef n1 = manifest_->nodes_by_id().at("n1")->Ref();
  const EntityRef n2 = manifest_->nodes_by_id().at("n2")->Ref();
  const Entities entities{n1, n2, nameless};
  const ServiceRef a = services[0], b = services[1], ssh = services[2];
  const std::vector<Services> lists = {Services(),       Services::Present(), Services{a},
                                       Services{a, a},   Services{a, b},      Services{b, a},
                                       Services{a, ssh}, Services{ssh, a, b}};
  std::mt19937 random(11);
  Policies input;
  for (int i = 0; i < 300; ++i) {
    PolicyRef p = base->CloneWithSubjects(
        NewSubject(entities[random() % entities.size()], lists[random() % lists.size()]),
        NewSubject(entities[random() % entities.size()], lists[random() % lists.size()]));
    p->is_bidirectional = random() % 2 == 0;
    if (random() % 4 == 0) p->is_bidirectional_opt = p->is_bidirectional;
    input.push_back(p);
  }
  // Runs of policies with one side the same, then the same entity with another service list (an
  // absent one and a present empty one among them): a step resolves a run's shared side once and
  // must still tell such sides apart.
  for (const bool src_side : {true, false}) {
    for (const EntityRef& entity : entities) {
      for (const Services& first : lists) {
        for (const Services& second : lists) {
          for (const Services* list : {&first, &first, &second}) {
            const Subject shared = NewSubject(entity, *list);
            const Subject other = NewSubject(entities[random() % entities.size()], Services());
            input.push_back(src_side ? base->CloneWithSubjects(shared, other)
                                     : base->CloneWithSubjects(other, shared));
          }
        }
      }
    }
  }
  const Resolver repeats = [&](const EntityRef& e) { return Entities{e, n1, e, n2}; };

  // For each policy its derivations from pairs of subjects, scanned in.
  const auto scanned = [&](const auto& pairs) {
    Policies out;
    for (const PolicyRef& p : input) {
      Policies own;
      for (const auto& [src, dst, bidirectional] : pairs(*p)) {
        PolicyRef derived = p->CloneWithSubjects(src, dst);
        derived = bidirectional ? derived->MakeBidirectional() : derived->MakeUnidirectional();
        if (!own.Contains(derived)) own.push_back(derived);
      }
      for (const PolicyRef& d : own) {
        if (!out.Contains(d)) out.push_back(d);
      }
    }
    return Describe(out);
  };
  using Pairs = std::vector<std::tuple<Subject, Subject, bool>>;
  const auto product = [](const Subjects& srcs, const Subjects& dsts, bool bidirectional) {
    Pairs out;
    for (const Subject& s : srcs) {
      for (const Subject& d : dsts) out.emplace_back(s, d, bidirectional);
    }
    return out;
  };

  EXPECT_EQ(Describe(input.ExpandServices()), scanned([&](const Policy& p) {
              return product(p.src.ExpandServices(), p.dst.ExpandServices(), p.is_bidirectional);
            }));
  EXPECT_EQ(Describe(input.ExpandDirection()), scanned([&](const Policy& p) {
              Pairs out{{p.src, p.dst, false}};
              if (p.is_bidirectional) out.emplace_back(p.dst, p.src, false);
              return out;
            }));
  EXPECT_EQ(Describe(input.ResolveSrc(repeats)), scanned([&](const Policy& p) {
              return product(p.src.ExpandWithEntities(repeats(p.src.entity)), Subjects{p.dst},
                             p.is_bidirectional);
            }));
  EXPECT_EQ(Describe(input.ResolveEntities(repeats, repeats)), scanned([&](const Policy& p) {
              return product(p.src.ExpandWithEntities(repeats(p.src.entity)),
                             p.dst.ExpandWithEntities(repeats(p.dst.entity)), p.is_bidirectional);
            }));
  EXPECT_EQ(Describe(input.ResolveDstUsersToNodes()), scanned([&](const Policy& p) {
              return product(Subjects{p.src}, p.dst.ExpandWithEntities(Entities{p.dst.entity}),
                             p.is_bidirectional);
            }));
}

// A step given a list the caller gives up releases its policies as it goes, and their memory
// serves the step's own derivations; it keeps what it keeps from a list that stays, and the
// list that stays is left as it was. The derived copies are referenced by the temporary alone.
TEST_F(PolicyPipelineTest, StepsOnAGivenUpListKeepWhatTheyKeepFromAKeptOne) {
  std::vector<ServiceRef> services;
  for (const int port : {22, 80, 443}) {
    auto s = std::make_shared<Service>();
    s->protocol = "tcp";
    s->port = port;
    services.push_back(s);
  }
  const Services lists[] = {Services(), Services{services[0]},
                            Services{services[0], services[1], services[2]}};
  std::vector<EntityRef> entities;
  for (const char* id : {"n1", "n2"}) entities.push_back(manifest_->nodes_by_id().at(id)->Ref());
  for (const auto& [id, user] : manifest_->users_by_email()) entities.push_back(user->Ref());
  for (const auto& [id, group] : manifest_->groups_by_id()) entities.push_back(group->Ref());
  for (const auto& [id, tag] : manifest_->tags_by_id()) entities.push_back(tag->Ref());
  const PolicyRef base = One("p-bob")[0];
  std::mt19937 random(5);
  Policies input;
  for (int i = 0; i < 400; ++i) {
    PolicyRef p = base->CloneWithSubjects(
        NewSubject(entities[random() % entities.size()], lists[random() % 3]),
        NewSubject(entities[random() % entities.size()], lists[random() % 3]));
    p->is_bidirectional = random() % 2 == 0;
    input.push_back(p);
  }
  const std::vector<std::string> before = Describe(input);
  const DynamicMembershipGraph* graph = manifest_->dynamic_membership_graph().get();
  const Entities ingress = EntitiesOfSlice(manifest_->ingress_nodes());
  const Policies copies = input.MakeUnidirectional();

  EXPECT_EQ(Describe(input.MakeUnidirectional().ResolveCollectionsToEntities(graph)),
            Describe(copies.ResolveCollectionsToEntities(graph)));
  EXPECT_EQ(Describe(input.MakeUnidirectional().AddIngressNodesOnBehalfOfSrcUsers(ingress)),
            Describe(copies.AddIngressNodesOnBehalfOfSrcUsers(ingress)));
  EXPECT_EQ(Describe(input.MakeUnidirectional().ResolveSrcUsersToNodes()),
            Describe(copies.ResolveSrcUsersToNodes()));
  EXPECT_EQ(Describe(input.MakeUnidirectional().ResolveDstUsersToNodes()),
            Describe(copies.ResolveDstUsersToNodes()));
  EXPECT_EQ(Describe(input.MakeUnidirectional().ExpandServices()),
            Describe(copies.ExpandServices()));
  EXPECT_EQ(Describe(Policies(input).ExpandDirection()), Describe(input.ExpandDirection()));
  const Policies resolved = copies.ResolveCollectionsToEntities(graph);
  const Policies ingressed = resolved.AddIngressNodesOnBehalfOfSrcUsers(ingress);
  const Policies srcs = ingressed.ResolveSrcUsersToNodes();
  const Policies dsts = srcs.ResolveDstUsersToNodes();
  const Policies expanded = dsts.ExpandServices();
  EXPECT_EQ(Describe(input.MakeUnidirectional()
                         .ResolveCollectionsToEntities(graph)
                         .AddIngressNodesOnBehalfOfSrcUsers(ingress)
                         .ResolveSrcUsersToNodes()
                         .ResolveDstUsersToNodes()
                         .ExpandServices()
                         .ExpandDirection()),
            Describe(expanded.ExpandDirection()));
  EXPECT_EQ(Describe(input), before);
}

TEST_F(PolicyPipelineTest, TagByTagExpansion) {
  // Two tags of 40 nodes each: 1,600 policies, each pair once.
  base::Json request = {{"id", "m"}, {"nodes", base::Json::array()}};
  request["tags"] = {{{"id", "x"}, {"name", "x"}, {"origin", ""}},
                     {{"id", "y"}, {"name", "y"}, {"origin", ""}}};
  for (int i = 0; i < 80; ++i) {
    request["nodes"].push_back({{"id", "n" + std::to_string(i)},
                                {"name", "n" + std::to_string(i)},
                                {"origin", ""},
                                {"address", ""},
                                {"withTagIds", {i < 40 ? "x" : "y"}}});
  }
  request["policies"] = {{{"id", "p"},
                          {"origin", ""},
                          {"isBidirectional", true},
                          {"src", {{"type", "tag"}, {"id", "x"}, {"name", ""}}},
                          {"dst", {{"type", "tag"}, {"id", "y"}, {"name", ""}}}}};
  std::shared_ptr<Manifest> m = testing::ImportJSON(request.dump());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->BuildDynamicMembershipGraph().ok());
  const Policies resolved =
      m->policies().ResolveCollectionsToEntities(m->dynamic_membership_graph().get());
  EXPECT_EQ(resolved.size(), 1600u);
  EXPECT_EQ(resolved.ExpandDirection().size(), 3200u);
}

}  // namespace
}  // namespace cv::security
