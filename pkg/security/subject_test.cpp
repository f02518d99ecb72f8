#include "pkg/security/subject.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/security/manifest_import.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/security_testing.h"
#include "pkg/security/subjects.h"

namespace cv::security {
namespace {

ServiceRef Svc(std::string protocol, std::int64_t port, std::optional<std::string> id = {}) {
  auto service = std::make_shared<Service>();
  service->protocol = std::move(protocol);
  service->port = port;
  service->id = std::move(id);
  return service;
}

std::string Describe(const Services& services) {
  std::string out;
  for (const ServiceRef& s : services) {
    if (!out.empty()) out += " ";
    out += s->id.value_or("-") + "/" + s->protocol + "/" + std::to_string(s->port);
  }
  return out;
}

std::shared_ptr<Node> MakeNode(std::string id, std::string name) {
  auto node = std::make_shared<Node>();
  node->id = std::move(id);
  node->name = std::move(name);
  return node;
}

TEST(MergeServiceRestrictionsTest, Table) {
  const ServiceRef ssh = Svc("tcp", 22, "ssh");
  const ServiceRef tcp22 = Svc("tcp", 22);
  const ServiceRef tcp22_other = Svc("tcp", 22, "other");
  const ServiceRef tcp80 = Svc("tcp", 80);
  struct Case {
    const char* name;
    Services a;
    Services b;
    std::optional<std::string> want;  // nullopt: the restrictions exclude each other
  } cases[] = {
      {"disjoint endpoints", Services{tcp22}, Services{tcp80}, std::nullopt},
      {"a's id survives", Services{ssh}, Services{tcp22}, "ssh/tcp/22"},
      {"empty a takes b's first per endpoint", Services(), Services{tcp22, tcp22_other},
       "-/tcp/22"},
      {"empty b takes a's first per endpoint", Services{ssh, tcp22, tcp80}, Services(),
       "ssh/tcp/22 -/tcp/80"},
      {"both empty: no restriction", Services(), Services(), ""},
      {"intersection in a's order, each endpoint once", Services{tcp80, ssh, tcp22},
       Services{tcp22, tcp80}, "-/tcp/80 ssh/tcp/22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Services> merged = MergeServiceRestrictions(c.a, c.b);
    ASSERT_EQ(merged.has_value(), c.want.has_value());
    if (merged) {
      EXPECT_EQ(Describe(*merged), *c.want);
      EXPECT_FALSE(merged->IsAbsent());
    }
  }
}

TEST(ServicesTest, PresenceAndQueries) {
  EXPECT_TRUE(Services().IsAbsent());
  EXPECT_FALSE(Services::Present().IsAbsent());
  EXPECT_TRUE(Services::Present().Clone().IsAbsent());
  const Services list{Svc("tcp", 22, "ssh"), Svc("udp", 53)};
  EXPECT_FALSE(list.IsAbsent());
  EXPECT_TRUE(list.ContainsID("ssh"));
  EXPECT_FALSE(list.ContainsID("dns"));
  EXPECT_TRUE(list.ContainsAnyID({"dns", "ssh"}));
  EXPECT_TRUE(list.ContainsEndpoint(*Svc("tcp", 22)));
  EXPECT_FALSE(list.Contains(Svc("tcp", 22)));  // ids differ
  EXPECT_TRUE(list.ContainsAny(Services{Svc("udp", 53)}));
  EXPECT_FALSE(list.Filter([](const ServiceRef&) { return false; }).IsAbsent());
  Services grown;
  grown.AddUnique(Services{Svc("udp", 53), Svc("udp", 53)});
  EXPECT_EQ(grown.size(), 1u);
  EXPECT_FALSE(grown.IsAbsent());
}

TEST(ServicesTest, SortOrdersByProtocolPortAndID) {
  Services services{Svc("tcp", 22, "b"), Svc("udp", 1), Svc("tcp", 22), Svc("tcp", 8, "z"),
                    Svc("tcp", 22, "a")};
  SortServices(services);
  EXPECT_EQ(Describe(services), "z/tcp/8 -/tcp/22 a/tcp/22 b/tcp/22 -/udp/1");
}

// Copies share their items until one changes: a change, a sort or a grown list is the copy's
// own, and the list a subject was built from, or derived from, stays as it was.
TEST(ServicesTest, CopiesAreIndependentValues) {
  const ServiceRef ssh = Svc("tcp", 22), web = Svc("tcp", 80), dns = Svc("udp", 53);
  const Services original{web, ssh};
  Services sorted = original;
  SortServices(sorted);
  Services grown = original;
  grown.push_back(dns);
  Services added = original;
  added.Add(Services{dns});
  Services self = original;
  self.Add(self);
  Services edited = original;
  edited.items()[0] = dns;
  EXPECT_EQ(Describe(original), "-/tcp/80 -/tcp/22");
  EXPECT_EQ(Describe(sorted), "-/tcp/22 -/tcp/80");
  EXPECT_EQ(Describe(grown), "-/tcp/80 -/tcp/22 -/udp/53");
  EXPECT_EQ(Describe(added), "-/tcp/80 -/tcp/22 -/udp/53");
  EXPECT_EQ(Describe(self), "-/tcp/80 -/tcp/22 -/tcp/80 -/tcp/22");
  EXPECT_EQ(Describe(edited), "-/udp/53 -/tcp/22");
  // A copy keeps the original's identity until it changes; an empty list never changed has none.
  const Services copy = original;
  EXPECT_EQ(copy.Identity(), original.Identity());
  EXPECT_NE(original.Identity(), nullptr);
  for (const Services* changed : {&sorted, &grown, &added, &self, &edited}) {
    EXPECT_NE(changed->Identity(), original.Identity());
  }
  EXPECT_EQ(Services().Identity(), nullptr);

  const auto node = MakeNode("n1", "web1");
  Subject subject = NewSubject(node, original);
  Subject derived = subject.Clone();
  SortServices(derived.services);
  EXPECT_EQ(Describe(subject.services), "-/tcp/80 -/tcp/22");
  EXPECT_EQ(Describe(derived.services), "-/tcp/22 -/tcp/80");
  // Unique lists are their own unique form; the others are narrowed as before.
  EXPECT_EQ(Describe(original.UniqueByEndpoint()), "-/tcp/80 -/tcp/22");
  EXPECT_FALSE(Services().UniqueByEndpoint().IsAbsent());
  EXPECT_EQ(Describe(Services{ssh, Svc("tcp", 22, "ssh"), web}.UniqueByEndpoint()),
            "-/tcp/22 -/tcp/80");
  EXPECT_EQ(Describe(Services{ssh, nullptr}.UniqueByEndpoint()), "-/tcp/22");
}

// Equality is one-sided (each service of the receiver found in the other, equal lengths) and
// coverage is asymmetric by design; both feed policy de-duplication and collapsing, so their
// exact shape is pinned here.
TEST(SubjectTest, EqualityAndCoverageAreAsymmetric) {
  const auto node = MakeNode("n1", "web1");
  const ServiceRef a = Svc("tcp", 22);
  const ServiceRef b = Svc("tcp", 80);
  const Subject aa = NewSubject(node, Services{a, a});
  const Subject ab = NewSubject(node, Services{a, b});
  const Subject only_a = NewSubject(node, Services{a});
  const Subject whole = NewSubject(node, Services::Present());

  EXPECT_TRUE(aa.Equal(ab));
  EXPECT_FALSE(ab.Equal(aa));
  EXPECT_FALSE(only_a.Equal(ab));  // lengths differ

  EXPECT_TRUE(only_a.IsCoveredBy(whole));
  EXPECT_FALSE(whole.IsCoveredBy(only_a));
  EXPECT_TRUE(whole.IsCoveredBy(whole));
  EXPECT_TRUE(only_a.IsCoveredBy(ab));
  EXPECT_FALSE(ab.IsCoveredBy(only_a));
  EXPECT_TRUE(aa.IsCoveredBy(only_a));

  // The list's Contains asks the member, so it inherits the asymmetry.
  EXPECT_TRUE(Subjects{aa}.Contains(ab));
  EXPECT_FALSE(Subjects{ab}.Contains(aa));

  const Subject other_node = NewSubject(MakeNode("n2", "web1"), Services::Present());
  EXPECT_FALSE(whole.Equal(other_node));
  EXPECT_FALSE(whole.IsCoveredBy(other_node));
}

TEST(SubjectTest, StringAndForms) {
  const Subject subject =
      NewSubject(MakeNode("n1", "web1"), Services{Svc("tcp", 22, "ssh"), Svc("tcp", 8080)});
  EXPECT_EQ(subject.String(), "ssh://web1:22, tcp://web1:8080");
  EXPECT_EQ(NewSubject(MakeNode("n1", "web1"), Services()).String(), "web1");
  EXPECT_EQ(subject.SecurityObject().dump(),
            R"({"type":"node","name":"web1","id":"n1","services":[)"
            R"({"protocol":"tcp","port":22,"id":"ssh"},{"protocol":"tcp","port":8080}]})");
  const msg::ManifestSubject exported = subject.Export();
  EXPECT_EQ(exported.type, "node");
  ASSERT_TRUE(exported.services);
  EXPECT_EQ(exported.services->size(), 2u);
  EXPECT_FALSE(subject.RemoveServices().Export().services);
  EXPECT_FALSE(subject.RemoveServices().services.IsAbsent());
  EXPECT_TRUE(subject.CloneWithoutServices().services.IsAbsent());
}

TEST(SubjectTest, ExpandServices) {
  const Subject whole = NewSubject(MakeNode("n1", "web1"), Services::Present());
  EXPECT_EQ(whole.ExpandServices().size(), 1u);
  const Subject two = NewSubject(MakeNode("n1", "web1"), Services{Svc("tcp", 22), Svc("tcp", 80)});
  const Subjects expanded = two.ExpandServices();
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(expanded[1].String(), "tcp://web1:80");
}

TEST(SubjectTest, ExpandWithEntitiesMergesNetworkServices) {
  auto web_net = std::make_shared<Network>();
  web_net->id = "w";
  web_net->name = "Web";
  web_net->services = Services{Svc("tcp", 80)};
  auto ssh_net = std::make_shared<Network>();
  ssh_net->id = "s";
  ssh_net->name = "Shell";
  ssh_net->services = Services{Svc("tcp", 22)};
  const auto node = MakeNode("n1", "web1");

  const Subject ssh_only = NewSubject(node, Services{Svc("tcp", 22, "ssh")});
  const Subjects expanded = ssh_only.ExpandWithEntities(Entities{web_net, ssh_net, node});
  ASSERT_EQ(expanded.size(), 2u);  // the web network's tcp 80 excludes tcp 22
  EXPECT_EQ(expanded[0].String(), "ssh://net:Shell:22");
  EXPECT_EQ(expanded[1].String(), "ssh://web1:22");
  EXPECT_EQ(expanded[0].Type(), "net");
  EXPECT_EQ(expanded[0].ID(), "s");

  const Subject network_subject = NewSubject(web_net, Services{Svc("tcp", 22)});
  EXPECT_TRUE(network_subject.ExpandWithEntities(Entities{node}).empty());
}

TEST(SubjectTest, ImportFailures) {
  base::Result<std::shared_ptr<Manifest>> manifest = ImportManifestAt(
      testing::ParseRequest(
          R"({"id":"m","nodes":[{"id":"n1","name":"web1","origin":"","address":"100.64.0.1"}]})"),
      base::Time::Now());
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  struct Case {
    const char* name;
    msg::ManifestSubject request;
    const char* want;
  } cases[] = {
      {"missing id", {"node", "", "web1", {}}, "missing id for subject node:web1"},
      {"missing id whatever the type", {"bogus", "", "x", {}}, "missing id for subject bogus:x"},
      {"unknown type", {"host", "n1", "web1", {}}, "unknown entity type \"host\" in subject"},
      {"unknown node", {"node", "n9", "web9", {}}, "unknown entity node:n9 in subject"},
      {"user looked up by e-mail", {"user", "n1", "n1", {}}, "unknown entity user:n1 in subject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Subject> subject = ImportSubjectFromRequest(c.request, **manifest);
    ASSERT_FALSE(subject.ok());
    EXPECT_EQ(subject.error().Message(), c.want);
  }
  base::Result<Subject> found =
      ImportSubjectFromRequest({"node", "n1", "stale name", {}}, **manifest);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Name(), "web1");
  EXPECT_FALSE(found->services.IsAbsent());
}

}  // namespace
}  // namespace cv::security
