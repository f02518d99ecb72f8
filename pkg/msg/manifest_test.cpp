#include "pkg/msg/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::msg {
namespace {

constexpr std::string_view kManifestYaml = R"yaml(# node manifest
nodeId: CV-0001-A7
vendorId: corvanet
productId: edge
model: Edge 100
side: left
deepLinkDomain: join.example.com
firmware:
  channel: stable
)yaml";

TEST(ManifestTest, ParsesTheFixture) {
  base::Result<Manifest> manifest = ParseManifest(kManifestYaml);
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  EXPECT_EQ(*manifest,
            (Manifest{"CV-0001-A7", "corvanet", "edge", "Edge 100", "left", "join.example.com"}));
}

TEST(ManifestTest, MissingAndScalarValues) {
  struct Case {
    std::string name;
    std::string yaml;
    Manifest want;
  };
  const Case cases[] = {
      {"only the serial", "nodeId: n1\n", {"n1", "", "", "", "", ""}},
      {"empty file", "", {}},
      {"numbers keep their text", "nodeId: 0012\nmodel: 1.50\n", {"0012", "", "", "1.50", "", ""}},
      {"null values are empty", "nodeId: ~\nmodel:\n", {}},
      {"quoted text", "nodeId: \"a: b\"\n", {"a: b", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Manifest> manifest = ParseManifest(c.yaml);
    ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
    EXPECT_EQ(*manifest, c.want);
  }
}

TEST(ManifestTest, RefusesWhatIsNotAManifest) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // start of the error text
  };
  const Case cases[] = {
      {"list value", "nodeId: [a, b]\n", R"(field "nodeId": expected a text, found a list)"},
      {"mapping value", "model:\n  name: x\n",
       R"(field "model": expected a text, found a mapping)"},
      {"not a mapping", "- nodeId\n", "manifest is not a mapping of keys to texts"},
      {"not YAML", "nodeId: [unclosed\n", "yaml-cpp: error at line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Manifest> manifest = ParseManifest(c.yaml);
    ASSERT_FALSE(manifest.ok());
    EXPECT_TRUE(manifest.error().Message().starts_with(c.want)) << manifest.error().Message();
  }
}

}  // namespace
}  // namespace cv::msg
