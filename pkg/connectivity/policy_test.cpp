#include "pkg/connectivity/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::connectivity {
namespace {

TEST(PolicyTest, TargetEffectiveStatus) {
  struct Case {
    std::string availability;
    std::string activation;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blocked", "active", "blocked"},
      {"unverified", "active", "unverified"},
      {"unavailable", "inactive", "unavailable"},
      {"available", "active", "active"},
      {"available", "partial", "partial"},
      {"available", "inactive", "inactive"},
      {"available", "", "unknown"},
      {"available", "Active", "unknown"},
      {"", "active", "unknown"},
      {"somewhere", "active", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.availability + "/" + c.activation);
    Target target;
    target.availability = c.availability;
    target.activation = c.activation;
    EXPECT_EQ(target.EffectiveStatus(), c.want);
  }
}

TEST(PolicyTest, RouteEffectiveStatus) {
  struct Case {
    std::string availability;
    std::string connectivity_class;
    bool active;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blocked", "permanent", true, "blocked"},
      {"unverified", "selectable", true, "unverified"},
      {"unavailable", "permanent", false, "unavailable"},
      {"available", "permanent", true, "permanent"},
      {"available", "permanent", false, "inactive"},
      {"available", "selectable", true, "active"},
      {"available", "selectable", false, "available"},
      {"available", "", false, "inactive"},
      {"available", "Selectable", true, "permanent"},
      {"", "permanent", true, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.availability + "/" + c.connectivity_class + "/" + (c.active ? "1" : "0"));
    PolicyRoute route;
    route.availability = c.availability;
    route.connectivity_class = c.connectivity_class;
    route.active = c.active;
    EXPECT_EQ(route.EffectiveStatus(), c.want);
  }
}

CompiledPolicy SamplePolicy() {
  CompiledPolicy policy;
  policy.local_node_id = "A";
  Target target;
  target.id = "t1";
  target.eligible_sources = {{"user", "u1"}};
  target.eligible_source_names = {{{"user", "u1"}, "Una"}};
  target.status_reason = ConnectivityStatusReason{"code", "message"};
  policy.targets = {target};
  PolicyRoute route;
  route.id = "r1";
  route.src_prefixes = {base::MustParsePrefix("10.0.0.0/8")};
  route.traffic_selector.destination_ports = {{443, 443}};
  route.policies = {{"p1", 0, "summary"}};
  route.blocked_by = {"r0"};
  policy.routes = {route};
  policy.local_networks = {{"n1", "lan", {"r1"}, true}};
  policy.diagnostics = {{"d", "found"}};
  return policy;
}

TEST(PolicyTest, CloneSharesNothing) {
  const CompiledPolicy source = SamplePolicy();
  CompiledPolicy clone = source.Clone();
  ASSERT_EQ(clone, source);

  clone.targets[0].eligible_sources.push_back({"group", "g"});
  clone.targets[0].eligible_source_names[{"user", "u1"}] = "changed";
  clone.targets[0].status_reason->message = "changed";
  clone.routes[0].src_prefixes[0] = base::MustParsePrefix("192.168.0.0/16");
  clone.routes[0].traffic_selector.destination_ports[0].start = 1;
  clone.routes[0].policies[0].id = "changed";
  clone.routes[0].blocked_by.clear();
  clone.local_networks[0].route_ids.push_back("r2");
  clone.diagnostics.clear();

  EXPECT_EQ(source, SamplePolicy());
}

}  // namespace
}  // namespace cv::connectivity
