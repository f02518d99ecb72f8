#include "pkg/security/policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "pkg/security/manifest_import.h"
#include "pkg/security/policies.h"
#include "pkg/security/security_testing.h"

namespace cv::security {
namespace {

using testing::TimeOf;

constexpr const char* kEntities = R"({"id": "m",
  "users": [{"email": "ann@example.com", "origin": ""}],
  "groups": [{"id": "g1", "name": "Admins", "origin": ""}],
  "nodes": [{"id": "n1", "name": "web1", "origin": "", "address": "100.64.0.1"},
            {"id": "n2", "name": "web2", "origin": "", "address": "100.64.0.2"}],
  "networks": [{"id": "net1", "name": "Office", "origin": "", "address": "10.0.0.0/8"}],
  "zones": [{"id": "z1", "name": "DMZ", "origin": ""}]})";

class PolicyModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::shared_ptr<Manifest>> imported =
        ImportManifestAt(testing::ParseRequest(kEntities), base::Time::Now());
    ASSERT_TRUE(imported.ok()) << imported.error().Message();
    manifest_ = *imported;
  }

  static msg::ManifestPolicy Request(std::string src_type, std::string src_id, std::string dst_type,
                                     std::string dst_id) {
    msg::ManifestPolicy request;
    request.id = "p";
    request.src = {std::move(src_type), std::move(src_id), "", {}};
    request.dst = {std::move(dst_type), std::move(dst_id), "", {}};
    return request;
  }

  PolicyRef Import(const msg::ManifestPolicy& request) {
    base::Result<ImportedPolicy> imported =
        ImportPolicyFromRequest(request, *manifest_, TimeOf("2024-05-01T10:00:00Z"));
    EXPECT_TRUE(imported.ok()) << imported.error().Message();
    return imported.ok() ? imported->policy : nullptr;
  }

  std::shared_ptr<Manifest> manifest_;
};

TEST_F(PolicyModelTest, ImportAppliesDefaults) {
  const PolicyRef p = Import(Request("group", "g1", "net", "net1"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_enabled);
  EXPECT_FALSE(p->is_enabled_opt);
  EXPECT_FALSE(p->is_bidirectional);
  EXPECT_FALSE(p->is_bidirectional_opt);
  EXPECT_EQ(p->connectivity_class, "permanent");
  EXPECT_EQ(p->source_network_mode, "reachable");
  EXPECT_EQ(p->origin, "manual");
  EXPECT_EQ(p->src.Name(), "Admins");

  struct Case {
    std::optional<std::string> given;
    const char* want;
  } classes[] = {{"selectable", "selectable"},
                 {"permanent", "permanent"},
                 {"Selectable", "permanent"},
                 {"", "permanent"},
                 {"best-effort", "permanent"}};
  for (const Case& c : classes) {
    SCOPED_TRACE(c.given.value_or("<absent>"));
    msg::ManifestPolicy request = Request("group", "g1", "net", "net1");
    request.connectivity_class = c.given;
    EXPECT_EQ(Import(request)->connectivity_class, c.want);
  }
  msg::ManifestPolicy empty_mode = Request("net", "net1", "node", "n1");
  empty_mode.source_network_mode = "";
  EXPECT_EQ(Import(empty_mode)->source_network_mode, "");

  msg::ManifestPolicy unnamed = Request("group", "g1", "net", "net1");
  unnamed.id.clear();
  base::Result<ImportedPolicy> failed = ImportPolicyFromRequest(unnamed, *manifest_, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "missing id");
}

TEST(PolicyActivityAtTest, WindowBoundaries) {
  const base::Time ten = TimeOf("2024-05-01T10:00:00Z");
  const base::Time twelve = TimeOf("2024-05-01T12:00:00Z");
  struct Case {
    const char* name;
    std::optional<base::Time> from;
    std::optional<base::Time> until;
    bool enabled;
    const char* at;
    bool active;
    std::optional<base::Time> next;
  } cases[] = {
      {"before the window", ten, twelve, true, "2024-05-01T09:59:00Z", false, ten},
      {"at the start", ten, twelve, true, "2024-05-01T10:00:00Z", true, twelve},
      {"at the end", ten, twelve, true, "2024-05-01T12:00:00Z", false, std::nullopt},
      {"empty window", ten, ten, true, "2024-05-01T10:00:00Z", false, std::nullopt},
      {"inverted window", twelve, ten, true, "2024-05-01T09:00:00Z", false, std::nullopt},
      {"disabled", ten, twelve, false, "2024-05-01T11:00:00Z", false, std::nullopt},
      {"no window", std::nullopt, std::nullopt, true, "2024-05-01T11:00:00Z", true, std::nullopt},
      {"open end", ten, std::nullopt, true, "2024-05-01T11:00:00Z", true, std::nullopt},
      {"open start", std::nullopt, twelve, true, "2024-05-01T11:00:00Z", true, twelve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg::ManifestPolicy policy;
    policy.valid_from_date = c.from;
    policy.valid_until_date = c.until;
    const PolicyActivity activity = PolicyActivityAt(policy, c.enabled, TimeOf(c.at));
    EXPECT_EQ(activity.active, c.active);
    EXPECT_EQ(activity.next_change, c.next);
  }
}

TEST_F(PolicyModelTest, HasTimeDependentActivity) {
  struct Case {
    const char* name;
    std::optional<std::string> from;
    std::optional<std::string> until;
    std::optional<bool> enabled;
    bool want;
  } cases[] = {
      {"no window", std::nullopt, std::nullopt, std::nullopt, false},
      {"start only", "2024-05-01T10:00:00Z", std::nullopt, std::nullopt, true},
      {"end only", std::nullopt, "2024-05-01T10:00:00Z", std::nullopt, true},
      {"window", "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z", std::nullopt, true},
      {"empty window", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", std::nullopt, false},
      {"disabled", "2024-05-01T10:00:00Z", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg::ManifestPolicy request = Request("group", "g1", "net", "net1");
    if (c.from) request.valid_from_date = TimeOf(*c.from);
    if (c.until) request.valid_until_date = TimeOf(*c.until);
    request.is_enabled = c.enabled;
    EXPECT_EQ(Import(request)->HasTimeDependentActivity(), c.want);
  }
}

TEST_F(PolicyModelTest, StringListsTheFlagsInOrder) {
  msg::ManifestPolicy request = Request("group", "g1", "net", "net1");
  request.dst.services = std::vector<msg::ManifestService>{{std::nullopt, "tcp", 443}};
  request.is_bidirectional = true;
  request.is_enabled = false;
  EXPECT_EQ(Import(request)->String(),
            "group:Admins -> tcp://net:Office:443 (bidirectional, disabled)");
  request.is_enabled.reset();
  request.is_bidirectional.reset();
  request.valid_from_date = TimeOf("2024-05-01T12:00:00+02:00");
  request.valid_until_date = TimeOf("2024-06-01T00:00:00Z");
  EXPECT_EQ(Import(request)->String(),
            "group:Admins -> tcp://net:Office:443 (from 2024-05-01 12:00:00 +0200 +0200, until "
            "2024-06-01 00:00:00 +0000 UTC)");
  EXPECT_EQ(Import(Request("user", "ann@example.com", "node", "n1"))->String(),
            "ann@example.com -> web1");
}

TEST_F(PolicyModelTest, EqualIgnoresIDsAndRawFlags) {
  msg::ManifestPolicy first = Request("group", "g1", "net", "net1");
  msg::ManifestPolicy second = first;
  second.id = "other";
  second.is_enabled = true;
  second.valid_from_date = std::nullopt;
  const PolicyRef a = Import(first);
  const PolicyRef b = Import(second);
  EXPECT_TRUE(a->Equal(*b));
  Policies list;
  list.AddUnique(Policies{a, b});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], a);

  msg::ManifestPolicy windowed = first;
  windowed.valid_from_date = TimeOf("2024-05-01T12:00:00+02:00");
  msg::ManifestPolicy same_instant = first;
  same_instant.valid_from_date = TimeOf("2024-05-01T10:00:00Z");
  EXPECT_TRUE(Import(windowed)->Equal(*Import(same_instant)));
  EXPECT_FALSE(Import(windowed)->Equal(*a));

  msg::ManifestPolicy other_class = first;
  other_class.connectivity_class = "selectable";
  EXPECT_FALSE(Import(other_class)->Equal(*a));
  EXPECT_TRUE(Policies{a}.Equal(Policies{b}));
  EXPECT_FALSE(Policies{a}.Equal(Policies{a, b}));
}

TEST_F(PolicyModelTest, ExpandDirection) {
  msg::ManifestPolicy one_way = Request("node", "n1", "node", "n2");
  EXPECT_EQ(Import(one_way)->ExpandDirection().size(), 1u);
  msg::ManifestPolicy both = one_way;
  both.is_bidirectional = true;
  const Policies expanded = Import(both)->ExpandDirection();
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(expanded[0]->String(), "web1 -> web2");
  EXPECT_EQ(expanded[1]->String(), "web2 -> web1");
  EXPECT_FALSE(expanded[1]->is_bidirectional);
  EXPECT_FALSE(expanded[1]->is_bidirectional_opt);
  msg::ManifestPolicy to_itself = Request("node", "n1", "node", "n1");
  to_itself.is_bidirectional = true;
  EXPECT_EQ(Import(to_itself)->ExpandDirection().size(), 1u);
}

// A policy the add-unique index built keeps the hash it was filed under; a copy starts without
// it, so a copy whose subjects then change is filed by what it has become.
TEST_F(PolicyModelTest, ACopyOfAnIndexedPolicyIsHashedAfresh) {
  msg::ManifestPolicy both = Request("node", "n1", "node", "n2");
  both.is_bidirectional = true;
  const Policies directed = Policies{Import(both)}.ExpandDirection();
  ASSERT_EQ(directed.size(), 2u);
  auto turned = std::make_shared<Policy>(*directed[0]);
  turned->src = directed[1]->src;
  turned->dst = directed[1]->dst;
  Policy assigned = *directed[1];
  assigned = *directed[0];
  assigned.src = directed[1]->src;
  assigned.dst = directed[1]->dst;
  // More members than a list searches one by one, so the index decides.
  Policies list;
  const EntityRef n1 = manifest_->nodes_by_id().at("n1")->Ref();
  for (int port = 1; port <= 40; ++port) {
    auto service = std::make_shared<Service>();
    service->protocol = "tcp";
    service->port = port;
    list.push_back(
        directed[0]->CloneWithSubjects(NewSubject(n1, Services{service}), directed[0]->dst));
  }
  list.push_back(directed[1]);
  list.AddUnique(Policies{turned, std::make_shared<Policy>(assigned)});
  EXPECT_EQ(list.size(), 41u);
}

// Moving a list hands its vector over, references and all.
TEST_F(PolicyModelTest, MovingAListHandsItsVectorOver) {
  const PolicyRef policy = Import(Request("node", "n1", "node", "n2"));
  Policies policies{policy};
  const PolicyRef* held = policies.items().data();
  const Policies moved = std::move(policies);
  EXPECT_EQ(moved.items().data(), held);
  EXPECT_EQ(policy.use_count(), 2);

  Entities entities{policy->src.entity};
  const EntityRef* entity = entities.items().data();
  Entities assigned;
  assigned = std::move(entities);
  EXPECT_EQ(assigned.items().data(), entity);
}

TEST_F(PolicyModelTest, ExpandServicesAndEntities) {
  msg::ManifestPolicy request = Request("node", "n1", "node", "n2");
  request.src.services = std::vector<msg::ManifestService>{{std::nullopt, "tcp", 22}};
  request.dst.services =
      std::vector<msg::ManifestService>{{std::nullopt, "tcp", 80}, {"https", "tcp", 443}};
  request.is_bidirectional = true;
  const Policies expanded = Import(request)->ExpandServices();
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(expanded[0]->String(), "tcp://web1:22 -> tcp://web2:80 (bidirectional)");
  EXPECT_EQ(expanded[1]->String(), "tcp://web1:22 -> https://web2:443 (bidirectional)");

  const PolicyRef group_policy = Import(Request("group", "g1", "net", "net1"));
  const Entities nodes{manifest_->nodes_by_id().at("n1")->Ref(),
                       manifest_->nodes_by_id().at("n2")->Ref()};
  EXPECT_EQ(group_policy->ExpandWithSrcEntities(nodes).size(), 2u);
  EXPECT_EQ(group_policy->ExpandWithEntities(nodes, nodes).size(), 4u);
  EXPECT_TRUE(group_policy->ExpandWithDstEntities(Entities()).empty());
}

TEST_F(PolicyModelTest, IsCoveredBy) {
  msg::ManifestPolicy a_to_b = Request("node", "n1", "node", "n2");
  msg::ManifestPolicy b_to_a_both = Request("node", "n2", "node", "n1");
  b_to_a_both.is_bidirectional = true;
  msg::ManifestPolicy a_to_b_both = a_to_b;
  a_to_b_both.is_bidirectional = true;
  msg::ManifestPolicy private_mode = a_to_b;
  private_mode.source_network_mode = "private";
  msg::ManifestPolicy narrowed = a_to_b;
  narrowed.dst.services = std::vector<msg::ManifestService>{{std::nullopt, "tcp", 80}};

  EXPECT_TRUE(Import(a_to_b)->IsCoveredBy(*Import(b_to_a_both)));
  EXPECT_FALSE(Import(a_to_b_both)->IsCoveredBy(*Import(a_to_b)));
  EXPECT_FALSE(Import(a_to_b)->IsCoveredBy(*Import(private_mode)));
  EXPECT_TRUE(Import(narrowed)->IsCoveredBy(*Import(a_to_b)));
  EXPECT_FALSE(Import(a_to_b)->IsCoveredBy(*Import(narrowed)));
}

TEST_F(PolicyModelTest, ExportCarriesTheModeOnlyForNetworkAndZoneSources) {
  struct Case {
    const char* src_type;
    const char* src_id;
    bool mode_exported;
  } cases[] = {{"net", "net1", true},
               {"zone", "z1", true},
               {"node", "n1", false},
               {"user", "ann@example.com", false},
               {"group", "g1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src_type);
    msg::ManifestPolicy request = Request(c.src_type, c.src_id, "node", "n2");
    request.source_network_mode = "private";
    request.connectivity_class = "Other";
    const msg::ManifestPolicy exported = Import(request)->Export();
    EXPECT_EQ(exported.source_network_mode.has_value(), c.mode_exported);
    EXPECT_EQ(exported.connectivity_class, "permanent");
    EXPECT_EQ(Import(request)->SecurityObject().contains("sourceNetworkMode"), c.mode_exported);
  }
  msg::ManifestPolicy plain = Request("net", "net1", "node", "n2");
  const msg::ManifestPolicy exported = Import(plain)->Export();
  EXPECT_EQ(exported.source_network_mode, "reachable");
  EXPECT_FALSE(exported.is_enabled);
  EXPECT_FALSE(exported.is_bidirectional);
  EXPECT_EQ(
      Import(plain)->SecurityObject().dump(),
      R"({"src":{"type":"net","name":"Office","id":"net1"},)"
      R"("dst":{"type":"node","name":"web2","id":"n2"},"id":"p",)"
      R"("connectivityClass":"permanent","origin":"manual","sourceNetworkMode":"reachable"})");
}

TEST_F(PolicyModelTest, SortForManifestOrdersClassesAndServices) {
  msg::ManifestPolicy selectable = Request("node", "n1", "node", "n2");
  selectable.id = "a";
  selectable.connectivity_class = "selectable";
  msg::ManifestPolicy other_word = selectable;
  other_word.id = "b";
  other_word.connectivity_class = "whatever";
  msg::ManifestPolicy permanent = selectable;
  permanent.id = "c";
  permanent.connectivity_class = "permanent";
  permanent.dst.services =
      std::vector<msg::ManifestService>{{std::nullopt, "udp", 53}, {std::nullopt, "tcp", 53}};
  msg::ManifestPolicy first_by_key = Request("node", "n2", "node", "n1");  // "dst" compares first
  first_by_key.id = "z";
  Policies list{Import(selectable), Import(other_word), Import(permanent), Import(first_by_key)};
  list.SortForManifest();
  ASSERT_EQ(list.size(), 4u);
  // The key of "c" holds "services" where the others hold "type"; "b" ties with "a" on the key
  // and its class reads as "permanent", which sorts before "selectable".
  EXPECT_EQ(list[0]->id, "z");
  EXPECT_EQ(list[1]->id, "c");
  EXPECT_EQ(list[2]->id, "b");
  EXPECT_EQ(list[3]->id, "a");
  EXPECT_EQ(list[1]->dst.String(), "tcp://web2:53, udp://web2:53");
}

}  // namespace
}  // namespace cv::security
