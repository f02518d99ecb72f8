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

// Collections nested past base::kMaxNestingDepth are refused with the parser's form of error,
// before yaml-cpp recurses into them; text that only looks nested is read.
TEST(ManifestTest, NestingDepth) {
  const std::string flow_head = "nodeId: n1\npad: ";
  auto flow = [&](int depth) {
    return flow_head + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  // Mappings nested below the root mapping, each one column deeper.
  auto block = [](int depth) {
    std::string text = "nodeId: n1\n";
    for (int i = 0; i < depth - 1; ++i) text += std::string(i, ' ') + "k:\n";
    return text + std::string(depth - 1, ' ') + "k: v\n";
  };
  std::string sequences;
  for (int i = 0; i < 129; ++i) sequences += "- ";
  const std::string lookalikes = "nodeId: \"" + std::string(200, '[') + "\"\n# " +
                                 std::string(200, '{') + "\nmodel: |\n  " + std::string(200, '[') +
                                 "\n  '" + std::string(200, '{') + "\nside: '[[[ ''{{'\n";
  auto too_deep = [](int line, std::size_t column) {
    return "yaml-cpp: error at line " + std::to_string(line) + ", column " +
           std::to_string(column) + ": collections nested deeper than 128 levels";
  };
  struct Case {
    std::string name;
    std::string yaml;
    std::string want_error;  // empty: parsed
    std::string want_serial;
  };
  const Case cases[] = {
      {"flow at the limit", flow(127), "", "n1"},
      {"flow past it", flow(128), too_deep(2, 5 + 128), ""},
      {"flow 20,000 levels", flow(20000), too_deep(2, 5 + 128), ""},
      {"block at the limit", block(128), "", "n1"},
      {"block past it", block(129), too_deep(130, 129), ""},
      {"compact sequences past it", sequences + "x\n", too_deep(1, 257), ""},
      {"brackets in quotes, comments and block text", lookalikes, "", std::string(200, '[')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Manifest> manifest = ParseManifest(c.yaml);
    if (c.want_error.empty()) {
      ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
      EXPECT_EQ(manifest->serial, c.want_serial);
    } else {
      ASSERT_FALSE(manifest.ok());
      EXPECT_EQ(manifest.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace cv::msg
