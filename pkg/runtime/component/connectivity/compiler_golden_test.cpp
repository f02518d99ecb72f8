// Whole compiled policies of fixture manifests against expectation files. The ids in the
// expectation files are derived from the identity fields written there by
// testdata/derive_ids.py, independently of the code under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pkg/runtime/component/connectivity/compiler.h"
#include "pkg/runtime/component/connectivity/compiler_testing.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_testing.h"

namespace cv::component::connectivity {
namespace {

using testing::CompiledPolicyJson;
using testing::LoadManifest;
using testing::ParseTestData;

struct GoldenCase {
  const char* name;      // expectation file "<name>.want.json"
  const char* manifest;  // fixture "<manifest>.manifest.json"
  const char* local_node_id;
  const char* forget_node = "";  // removed from the manifest's NodesByID after import
};

const GoldenCase kGoldenCases[] = {
    {"node_to_node", "node_to_node", ""},  // the manifest's own node
    {"bidirectional", "bidirectional", "a"},
    {"network_one_forwarder", "network_one_forwarder", "a"},
    {"network_two_forwarders", "network_two_forwarders", "a"},
    {"reachable_via_local_network", "reachable_via_local_network", " a "},
    {"private_source", "private_source", "a"},
    {"private_source_unknown_forwarder", "private_source", "a", "f2"},
    {"ingress_user", "ingress_user", "ing"},
    {"collections", "collections", "a"},
    {"self_policies", "self_policies", "a"},
    {"permanent_and_selectable", "permanent_and_selectable", "a"},
    {"duplicate_trimmed_ids", "duplicate_trimmed_ids", "a"},
    {"other_nodes", "other_nodes", "a"},
};

// The manifest with the case's forget_node, when it names one, left out of the node index.
std::shared_ptr<security::Manifest> ForgetNode(const GoldenCase& c,
                                               std::shared_ptr<security::Manifest> manifest) {
  if (*c.forget_node == '\0') return manifest;
  return security::testing::Edited(*manifest, [&](security::Manifest::Fields& m) {
    EXPECT_EQ(m.nodes_by_id.erase(c.forget_node), 1u);
  });
}

TEST(CompilerGoldenTest, CompiledPolicyMatchesExpectation) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<security::Manifest> manifest = LoadManifest(c.manifest);
    ASSERT_NE(manifest, nullptr);
    manifest = ForgetNode(c, manifest);
    const base::Json got = CompiledPolicyJson(Compile(manifest.get(), c.local_node_id));
    const base::Json want = ParseTestData(std::string(c.name) + ".want.json");
    if (got != want) {
      // Left for inspection, in the expectation file's layout.
      const std::filesystem::path actual =
          std::filesystem::path(::testing::TempDir()) / (std::string(c.name) + ".got.json");
      std::ofstream(actual) << got.dump(2) << "\n";
      ADD_FAILURE() << "compiled policy differs from " << c.name << ".want.json; got "
                    << actual.string();
    }
  }
}

// Shuffled entity lists and repeated compiles give the same bytes: nothing depends on the order
// of a hash map or of the manifest's entities.
TEST(CompilerGoldenTest, ShuffledManifestsCompileToTheSameBytes) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<security::Manifest> plain = LoadManifest(c.manifest);
    ASSERT_NE(plain, nullptr);
    plain = ForgetNode(c, plain);
    const std::string want = CompiledPolicyJson(Compile(plain.get(), c.local_node_id)).dump();
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
      SCOPED_TRACE(seed);
      std::shared_ptr<security::Manifest> shuffled = LoadManifest(c.manifest, seed);
      ASSERT_NE(shuffled, nullptr);
      shuffled = ForgetNode(c, shuffled);
      for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(CompiledPolicyJson(Compile(shuffled.get(), c.local_node_id)).dump(), want);
      }
    }
  }
}

}  // namespace
}  // namespace cv::component::connectivity
