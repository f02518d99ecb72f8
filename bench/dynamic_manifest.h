// The dynamic manifest of the security and connectivity benchmarks: `nodes` nodes whose
// memberships are mostly dynamic, with users, nested groups, tags, zones, networks reachable
// via others and policies between them. The same seed gives the same manifest every run.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/msg/request_security.h"

namespace cv::bench {

inline std::string DynamicId(const char* kind, int i) {
  return std::string(kind) + "-" + std::to_string(i);
}

// A manifest of `nodes` nodes whose memberships are mostly dynamic: groups nested three deep
// with e-mail regex and owned-node selectors, tags chosen by name regex, version, owner group
// and reached network, zones by prefix and attached node, and networks reachable via others by
// selector.
inline cv::msg::ManifestRequest GenerateDynamicRequest(int nodes) {
  std::mt19937 random(7);
  const auto pick = [&random](int n) { return static_cast<int>(random() % n); };
  const auto selector = [](const char* json) {
    return cv::base::Json::parse(json).get<cv::msg::ManifestSelector>();
  };
  const int users = nodes / 5;
  const int groups = 3 * std::max(1, nodes / 150);  // triples: top <- middle <- leaf
  const int tags = std::max(10, nodes / 100);
  const int networks = std::max(10, nodes / 50);
  const int policies = std::max(20, nodes / 50);
  cv::msg::ManifestRequest r;
  r.id = "dynamic";
  r.users.emplace();
  for (int i = 0; i < users; ++i) {
    cv::msg::ManifestUser u;
    u.email = "user" + std::to_string(i) + "@example.com";
    u.origin = "manual";
    u.role = i % 10 == 0 ? "admin" : "regular";
    u.in_group_ids = std::vector<std::string>{DynamicId("g", 3 * pick(groups / 3) + 2)};
    r.users->push_back(u);
  }
  r.groups.emplace();
  for (int i = 0; i < groups; ++i) {
    cv::msg::ManifestGroup g;
    g.id = DynamicId("g", i);
    g.name = "group-" + std::to_string(i);
    g.origin = "manual";
    if (i % 3 != 0) g.in_group_ids = std::vector<std::string>{DynamicId("g", i - 1)};
    if (i % 3 == 0 && i % 2 == 0) {
      g.include = std::vector<cv::msg::ManifestSelector>{
          selector(R"({"email": {"regex": "^user1[0-9]*@example\\.com$"}})")};
    } else if (i % 3 == 0) {
      g.include = std::vector<cv::msg::ManifestSelector>{
          selector(R"({"node": {"withTags": "tag-1", "os": "linux"}})")};
      g.exclude = std::vector<cv::msg::ManifestSelector>{selector(R"({"role": "admin"})")};
    }
    r.groups->push_back(g);
  }
  r.tags.emplace();
  const char* const tag_selectors[] = {
      R"({"name": {"regex": "^node-[0-9]*7$"}})",
      R"({"version": {"gte": "1.3.0"}, "os": ["linux", "macos"]})",
      R"({"owner": {"inGroups": "group-0"}})",
      R"({"networks": {"name": "network-1"}})",
      R"({"$or": [{"isRouter": true}, {"withTags": {"name": {"startsWith": "tag-2"}}}]})",
  };
  for (int i = 0; i < tags; ++i) {
    cv::msg::ManifestTag t;
    t.id = DynamicId("t", i);
    t.name = "tag-" + std::to_string(i);
    t.origin = "manual";
    if (i < 5) t.include = std::vector<cv::msg::ManifestSelector>{selector(tag_selectors[i])};
    r.tags->push_back(t);
  }
  r.zones.emplace();
  for (int i = 0; i < 5; ++i) {
    cv::msg::ManifestZone z;
    z.id = DynamicId("z", i);
    z.name = "zone-" + std::to_string(i);
    z.origin = "manual";
    z.include = std::vector<cv::msg::ManifestSelector>{
        i % 2 == 0 ? selector(R"({"addresses": {"within": "10.0.0.0/12"}})")
                   : selector(R"({"directNode": {"withTags": "tag-3"}})")};
    r.zones->push_back(z);
  }
  r.networks.emplace();
  for (int i = 0; i < networks; ++i) {
    cv::msg::ManifestNetwork n;
    n.id = DynamicId("net", i);
    n.name = "network-" + std::to_string(i);
    n.origin = "manual";
    n.addresses = {"10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".0/24"};
    if (i > 1 && i % 4 == 0)
      n.reachable_via_ids = std::vector<std::string>{DynamicId("net", i - 1)};
    if (i > 1 && i % 10 == 5) {
      n.reachable_via_include =
          std::vector<cv::msg::ManifestSelector>{selector(R"({"name": "network-0"})")};
    }
    r.networks->push_back(n);
  }
  const char* const os_names[] = {"linux", "windows", "macos"};
  r.nodes.emplace();
  for (int i = 0; i < nodes; ++i) {
    cv::msg::ManifestNode n;
    n.id = DynamicId("n", i);
    n.name = "node-" + std::to_string(i);
    n.origin = "reported";
    n.address = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    n.os = os_names[pick(3)];
    n.version = "1." + std::to_string(pick(6)) + ".0";
    n.is_router = i % 97 == 0;
    n.is_ingress = i % 1000 == 0;
    n.owner_email = "user" + std::to_string(pick(users)) + "@example.com";
    n.with_tag_ids = std::vector<std::string>{DynamicId("t", 5 + pick(tags - 5))};
    n.network_ids = std::vector<std::string>{DynamicId("net", pick(networks))};
    r.nodes->push_back(n);
  }
  r.policies.emplace();
  // Subjects of the size a policy usually has: leaf groups and static tags; the tag-by-tag
  // benchmark below covers the huge case.
  const auto subject = [&](int kind) {
    switch (kind) {
      case 0:
        return cv::msg::ManifestSubject{"group", DynamicId("g", 3 * pick(groups / 3) + 2), "", {}};
      case 1:
        return cv::msg::ManifestSubject{"tag", DynamicId("t", 5 + pick(tags - 5)), "", {}};
      case 2:
        return cv::msg::ManifestSubject{
            "user", "user" + std::to_string(pick(users)) + "@example.com", "", {}};
      case 3:
        return cv::msg::ManifestSubject{"net", DynamicId("net", pick(networks)), "", {}};
      default:
        return cv::msg::ManifestSubject{"node", DynamicId("n", pick(nodes)), "", {}};
    }
  };
  for (int i = 0; i < policies; ++i) {
    cv::msg::ManifestPolicy p;
    p.id = DynamicId("p", i);
    p.origin = "manual";
    p.src = subject(pick(5));
    p.dst = subject(1 + pick(4));
    if (i % 3 == 0) {
      p.dst.services =
          std::vector<cv::msg::ManifestService>{{std::nullopt, "tcp", 22}, {"https", "tcp", 443}};
    }
    p.is_bidirectional = i % 4 == 0;
    r.policies->push_back(p);
  }
  return r;
}

}  // namespace cv::bench
