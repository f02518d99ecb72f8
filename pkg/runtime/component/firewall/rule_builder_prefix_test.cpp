#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/firewall/rule_builder.h"

namespace cv::component::firewall {
namespace {

// Python's ipaddress, independent of our prefix code, checks on generated routes that every rule
// is masked, that no allow rule is covered by another with the same service, and the order.
constexpr const char* kCheck = R"PY(
import ipaddress, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
rules = []
for fam, src, dst, proto, port in rows:
    s, d = ipaddress.ip_network(src, strict=True), ipaddress.ip_network(dst, strict=True)
    assert (s.version == 4) == (fam == "ipv4") and s.version == d.version, (src, dst)
    rules.append((fam, s, d, int(proto), int(port)))
def key(r):
    fam, s, d, proto, port = r
    return (fam, int(s.network_address), s.prefixlen, int(d.network_address), d.prefixlen,
            proto >= 0, proto, port >= 0, port)
assert [key(r) for r in rules] == sorted(key(r) for r in rules), "order"
assert len(set(key(r) for r in rules)) == len(rules), "duplicates"
for i, a in enumerate(rules):
    for j, b in enumerate(rules):
        if i != j and a[0] == b[0] and a[3:] == b[3:] and b[1].subnet_of(a[1]) and b[2].subnet_of(a[2]):
            sys.exit("covered: %s by %s" % (b, a))
)PY";

TEST(RuleBuilderPrefixes, MaskingCoverAndOrderAgreeWithPython) {
  if (std::system("python3 -c 'import ipaddress' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 missing";
  }
  std::mt19937 random(45);
  auto prefix = [&](bool v6) {
    const int bits = std::uniform_int_distribution<int>(v6 ? 40 : 8, v6 ? 128 : 32)(random);
    const unsigned a = random() % 4, b = random() % 256, c = random() % 256;
    const std::string text = v6 ? fmt::format("fd0{:x}:{:x}::{:x}/{}", a, b, c, bits)
                                : fmt::format("10.{}.{}.{}/{}", a, b, c, bits);
    return text;
  };
  std::vector<connectivity::ResolvedPolicyRoute> routes;
  for (int i = 0; i < 300; ++i) {
    const bool v6 = i % 3 == 0;
    auto route = testing::Route(std::to_string(i), testing::kSelf, testing::kPeer, {prefix(v6)},
                                {prefix(v6)});
    if (i % 2) {
      route.traffic_selector.protocol = "tcp";
      route.traffic_selector.destination_ports = {{static_cast<std::uint16_t>(22 + i % 3), 0}};
    }
    routes.push_back(std::move(route));
  }
  const BuildResult result = BuildRulesFromSnapshot(0, testing::Snapshot(routes));
  ASSERT_TRUE(result.errors.empty());
  const auto dir =
      std::filesystem::temp_directory_path() / ("cv-fw-prefixes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream rows(dir / "rules");
    for (const auto& rule : result.rules) {
      const int proto = rule.service ? rule.service->protocol.Number() : -1;
      const int port = rule.service && rule.service->has_port ? rule.service->port : -1;
      rows << rule.family.String() << ' ' << rule.src.String() << ' ' << rule.dst.String() << ' '
           << proto << ' ' << port << '\n';
    }
    std::ofstream(dir / "check.py") << kCheck;
  }
  const std::string command =
      "python3 " + (dir / "check.py").string() + " " + (dir / "rules").string();
  const int status = std::system(command.c_str());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace cv::component::firewall
