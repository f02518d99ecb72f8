#include "pkg/security/entity.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/security/address.h"
#include "pkg/security/group.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_builder.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

template <class Record>
std::shared_ptr<Record> Make(std::string id, std::string name) {
  auto record = std::make_shared<Record>();
  record->id = std::move(id);
  record->name = std::move(name);
  return record;
}

std::shared_ptr<User> MakeUser(std::string email) {
  auto user = std::make_shared<User>();
  user->email = std::move(email);
  return user;
}

std::vector<std::string> IDs(const Entities& entities) {
  std::vector<std::string> out;
  for (const EntityRef& e : entities) out.emplace_back(e->EntityID());
  return out;
}

TEST(SameEntityIDTest, ComparesKindAndNonEmptyID) {
  auto node = Make<Node>("x", "web1");
  auto same_id_node = Make<Node>("x", "other name");
  auto network = Make<Network>("x", "Office");
  auto unnamed = Make<Node>("", "ghost");
  auto empty_address = NewAddress("");
  struct Case {
    const char* name;
    const Entity* a;
    const Entity* b;
    bool want;
  } cases[] = {
      {"two records of one kind and id", node.get(), same_id_node.get(), true},
      {"node and network with one id", node.get(), network.get(), false},
      {"empty id is not equal to itself", unnamed.get(), unnamed.get(), false},
      {"empty address is not equal to itself", empty_address.get(), empty_address.get(), false},
      {"absent other", node.get(), nullptr, false},
      {"absent first", nullptr, node.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameEntityID(c.a, c.b), c.want);
    if (c.a != nullptr) {
      EXPECT_EQ(c.a->Equal(c.b), c.want);
    }
    if (c.want) {
      EXPECT_EQ(c.a->IdentityHash(), c.b->IdentityHash());
    }
  }
  EXPECT_NE(node->IdentityHash(), network->IdentityHash());
}

// The hash is kept once computed; a record given another's fields hashes as its new identity.
TEST(EntityTest, IdentityHashFollowsAnAssignedRecord) {
  auto a = Make<Node>("a", "web1");
  auto b = Make<Node>("b", "web2");
  const std::size_t a_hash = a->IdentityHash();
  EXPECT_EQ(a->IdentityHash(), a_hash);
  *a = *b;
  EXPECT_EQ(a->IdentityHash(), b->IdentityHash());
  EXPECT_EQ(Node(*a).IdentityHash(), b->IdentityHash());
}

// Each kind casts to its own record class and to no other.
TEST(EntityTest, EntityAsCastsByKind) {
  const std::vector<EntityRef> records = {
      Make<Node>("n", ""), Make<Network>("net", ""), Make<Group>("g", ""),  Make<Tag>("t", ""),
      Make<Zone>("z", ""), MakeUser("u@x"),          NewAddress("10.0.0.1")};
  for (const EntityRef& e : records) {
    SCOPED_TRACE(e->EntityType().String());
    EXPECT_EQ(EntityAs<Node>(e) != nullptr, e->EntityType() == kEntityTypeNode);
    EXPECT_EQ(EntityAs<Network>(e) != nullptr, e->EntityType() == kEntityTypeNetwork);
    EXPECT_EQ(EntityAs<Group>(e) != nullptr, e->EntityType() == kEntityTypeGroup);
    EXPECT_EQ(EntityAs<Tag>(e) != nullptr, e->EntityType() == kEntityTypeTag);
    EXPECT_EQ(EntityAs<Zone>(e) != nullptr, e->EntityType() == kEntityTypeZone);
    EXPECT_EQ(EntityAs<User>(e) != nullptr, e->EntityType() == kEntityTypeUser);
    EXPECT_EQ(EntityAs<Address>(e) != nullptr, e->EntityType() == kEntityTypeAddress);
    if (const Node* node = EntityAs<Node>(e)) {
      EXPECT_EQ(node, e.get());
    }
  }
  EXPECT_EQ(EntityAs<Node>(EntityRef()), nullptr);
}

TEST(EntityTest, TextForms) {
  auto user = MakeUser("ann@example.com");
  auto address = NewAddress("10.0.0.0/8");
  const std::shared_ptr<const Entity> entities[] = {user,
                                                    Make<Group>("g", "Admins"),
                                                    Make<Node>("n", "web1"),
                                                    Make<Network>("net", "Office"),
                                                    Make<Tag>("t", "web"),
                                                    Make<Zone>("z", "DMZ"),
                                                    address};
  const char* want[][4] = {
      {"user", "ann@example.com", "ann@example.com", "ann@example.com"},
      {"group", "g", "Admins", "group:Admins"},
      {"node", "n", "web1", "web1"},
      {"net", "net", "Office", "net:Office"},
      {"tag", "t", "web", "tag:web"},
      {"zone", "z", "DMZ", "zone:DMZ"},
      {"addr", "10.0.0.0/8", "10.0.0.0/8", "addr:10.0.0.0/8"},
  };
  for (std::size_t i = 0; i < std::size(entities); ++i) {
    SCOPED_TRACE(want[i][0]);
    EXPECT_EQ(entities[i]->EntityType().String(), want[i][0]);
    EXPECT_EQ(entities[i]->EntityID(), want[i][1]);
    EXPECT_EQ(entities[i]->EntityName(), want[i][2]);
    EXPECT_EQ(entities[i]->String(), want[i][3]);
  }
}

TEST(EntitiesTest, AddUniqueDropsEqualEntitiesAsTheListGrows) {
  auto a = Make<Node>("a", "A");
  auto a_again = Make<Node>("a", "A'");
  auto b = Make<Node>("b", "B");
  Entities list;
  list.AddUnique(Entities{a, a_again, b});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
  EXPECT_TRUE(list.Contains(a_again));
  EXPECT_EQ(list.Filter([](const EntityRef& e) { return e->EntityID() == "b"; }).size(), 1u);
  EXPECT_EQ(list.Add(Entities{a}).size(), 3u);
}

// Long lists take a hashed path; it must keep exactly what the plain scan keeps.
TEST(EntitiesTest, HashedAddUniqueMatchesTheScan) {
  std::mt19937 random(7);
  std::vector<EntityRef> pool;
  for (int i = 0; i < 40; ++i) {
    const std::string id = i % 10 == 0 ? "" : "id" + std::to_string(i % 25);
    if (i % 3 == 0) {
      pool.push_back(Make<Network>(id, "net"));
    } else {
      pool.push_back(Make<Node>(id, "node"));
    }
  }
  pool.push_back(nullptr);
  for (int round = 0; round < 20; ++round) {
    Entities base_list, more;
    for (int i = 0; i < 30; ++i) base_list.push_back(pool[random() % pool.size()]);
    for (int i = 0; i < 30; ++i) more.push_back(pool[random() % pool.size()]);
    Entities scanned = base_list;
    scanned.List::AddUnique(more);
    Entities hashed = base_list;
    hashed.AddUnique(more);
    EXPECT_EQ(hashed.items(), scanned.items());
  }
}

TEST(EntitiesTest, DynamicMembershipEntitiesFromKeysSkipsMissingKeys) {
  ManifestBuilder manifest;
  Node* web = manifest.NewRecord<Node>();
  web->id = "n1";
  RecordsByID<Node> index{{"n1", web}};
  const std::set<std::string> keys{"n1", "missing"};
  const Entities found = DynamicMembershipEntitiesFromKeys(keys, index);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].get(), web);
  EXPECT_TRUE(DynamicMembershipEntitiesFromKeys(std::set<std::string>(), index).empty());
}

TEST(EntityTest, ReferencesKeepTheManifestRecordsAlive) {
  EntityRef ref;
  {
    ManifestBuilder manifest;
    Node* node = manifest.NewRecord<Node>();
    Network* network = manifest.NewRecord<Network>();
    node->id = "n";
    node->name = "web1";
    network->id = "net";
    network->name = "Office";
    node->networks_by_id["net"] = network;
    ref = node->Ref();
  }
  const auto* node = dynamic_cast<const Node*>(ref.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->networks_by_id.at("net")->String(), "net:Office");
}

TEST(NetworkTest, NormalizedAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::string address;
    std::vector<std::string> want;
  } cases[] = {
      {"masked and de-duplicated", {"10.1.2.3/16", " 10.1.0.0/16"}, "", {"10.1.0.0/16"}},
      {"bare address from Address", {}, "192.168.1.7", {"192.168.1.7/32"}},
      {"IPv4 before IPv6", {"2001:db8::/32", "10.0.0.0/8"}, "", {"10.0.0.0/8", "2001:db8::/32"}},
      {"unparsable entry keeps the list",
       {"10.0.0.0/8", "nonsense"},
       "",
       {"10.0.0.0/8", "nonsense"}},
      {"neither", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Network network;
    network.addresses = c.addresses;
    network.address = c.address;
    EXPECT_EQ(network.NormalizedAddresses(), c.want);
    EXPECT_EQ(network.ResolveToAddresses().size(), c.want.size());
  }
}

TEST(NetworkTest, ReachableViaListIsSortedByName) {
  auto office = Make<Network>("1", "Office");
  auto lab = Make<Network>("2", "Lab");
  Network wan;
  wan.reachable_via_by_id = {{"1", office.get()}, {"2", lab.get()}};
  const std::vector<const Network*> via = wan.ReachableViaList();
  ASSERT_EQ(via.size(), 2u);
  EXPECT_EQ(via[0]->name, "Lab");
  EXPECT_EQ(via[1]->name, "Office");
}

TEST(ResolveTest, GroupListsASharedUserOnce) {
  auto outer = Make<Group>("outer", "Outer");
  auto inner = Make<Group>("inner", "Inner");
  auto ann = MakeUser("ann@example.com");
  auto bob = MakeUser("bob@example.com");
  inner->users_by_email = {{ann->email, ann.get()}};
  outer->groups_by_id = {{"inner", inner.get()}};
  outer->users_by_email = {{ann->email, ann.get()}, {bob->email, bob.get()}};
  EXPECT_EQ(IDs(outer->ResolveToUsers()),
            (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
}

TEST(ResolveTest, TagListsNodesOfMembersFirstAndEachOnce) {
  auto parent = Make<Tag>("p", "parent");
  auto child = Make<Tag>("c", "child");
  auto web1 = Make<Node>("n1", "web1");
  auto web2 = Make<Node>("n2", "web2");
  child->nodes_by_id = {{"n2", web2.get()}};
  parent->tags_by_id = {{"c", child.get()}};
  parent->nodes_by_id = {{"n1", web1.get()}, {"n2", web2.get()}};
  EXPECT_EQ(IDs(parent->ResolveToNodes()), (std::vector<std::string>{"n2", "n1"}));
}

TEST(ResolveTest, CyclesEnd) {
  auto a = Make<Zone>("a", "A");
  auto b = Make<Zone>("b", "B");
  auto net = Make<Network>("n", "Office");
  a->zones_by_id = {{"b", b.get()}};
  b->zones_by_id = {{"a", a.get()}};
  b->networks_by_id = {{"n", net.get()}};
  EXPECT_EQ(IDs(a->ResolveToNetworks()), (std::vector<std::string>{"n"}));
  auto group = Make<Group>("g", "Loop");
  group->groups_by_id = {{"g", group.get()}};
  EXPECT_TRUE(group->ResolveToUsers().empty());
}

TEST(ResolveTest, NodeOwnerAndAddresses) {
  auto ann = MakeUser("ann@example.com");
  Node node;
  node.owner_email = "ann@example.com";
  node.address = "100.64.0.1";
  EXPECT_EQ(IDs(node.ResolveToOwner({{ann->email, ann.get()}})),
            (std::vector<std::string>{"ann@example.com"}));
  EXPECT_TRUE(node.ResolveToOwner({}).empty());
  EXPECT_EQ(node.ResolveToAddresses()[0]->String(), "addr:100.64.0.1");
  node.address.clear();
  EXPECT_EQ(node.ResolveToAddresses().size(), 1u);
}

TEST(EntityDumpTest, Formats) {
  auto ann = MakeUser("ann@example.com");
  ann->password_hash = "$2b$10$secret";
  auto web = Make<Tag>("t", "web");
  auto office = Make<Network>("net", "Office");
  auto dmz = Make<Zone>("z", "DMZ");
  auto node = Make<Node>("n", "web1");
  node->address = "100.64.0.1";
  node->is_self = true;
  node->owner = ann.get();
  node->with_tags_by_id = {{"t", web.get()}};
  node->networks_by_id = {{"net", office.get()}};
  office->address = "10.0.0.0/8";
  office->nodes_by_id = {{"n", node.get()}};
  ann->nodes_by_id = {{"n", node.get()}};

  EXPECT_EQ(node->Dump(),
            "Node web1, address 100.64.0.1, self true, ingress false:\n"
            "  Owner ann@example.com\n"
            "  With Tags: web\n"
            "  Networks: Office\n");
  EXPECT_EQ(office->Dump(), "Network Office, address 10.0.0.0/8:\n  Nodes: web1\n");
  EXPECT_EQ(dmz->Dump(), "Zone DMZ:\n");
  EXPECT_EQ(NewAddress("10.0.0.1")->Dump(), "Address 10.0.0.1:\n");
  const std::string user_dump = ann->Dump();
  EXPECT_EQ(user_dump.find("secret"), std::string::npos);
  EXPECT_TRUE(user_dump.starts_with("User ann@example.com, passwordHash: 0x")) << user_dump;
  EXPECT_NE(user_dump.find(", mobile: <nil>:\n  Nodes: web1\n"), std::string::npos) << user_dump;
}

TEST(SecurityObjectTest, EntityObjects) {
  Tag tag;
  tag.id = "t";
  tag.name = "web";
  tag.origin = "manual";
  EXPECT_EQ(tag.SecurityObject().dump(),
            R"({"name":"web","id":"t","origin":"manual","include":[],"exclude":[]})");
  tag.with_tag_ids = {"b", "a"};
  EXPECT_EQ(tag.SecurityObject()["withTagIds"].dump(), R"(["a","b"])");
  EXPECT_EQ(tag.with_tag_ids, (std::vector<std::string>{"b", "a"}));

  User user;
  user.email = "ann@example.com";
  user.origin = "manual";
  EXPECT_EQ(user.SecurityObject().dump(), R"({"email":"ann@example.com","origin":"manual"})");

  Network network;
  network.id = "net";
  network.name = "Office";
  network.origin = "manual";
  EXPECT_EQ(network.SecurityObject().dump(),
            R"({"name":"Office","id":"net","addresses":null,"origin":"manual"})");
}

}  // namespace
}  // namespace cv::security
