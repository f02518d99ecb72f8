#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/runtime/component/security/security_testing.h"
#include "pkg/security/manifest_import.h"

namespace cv::component::security {
namespace {

using testing::kNoRecheck;
using testing::kSaved;
using testing::kStrictFile;
using testing::Observed;

// Two nodes, this one marked; one user; one policy without a window.
constexpr const char* kFirst = R"({"id": "m1",
  "users": [{"email": "alice@example.com", "passwordHash": "$2b$04$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234"}],
  "nodes": [{"id": "node-component", "name": "Self", "address": "100.64.0.1/32", "isSelf": true},
            {"id": "n2", "name": "Two", "address": "100.64.0.2"}],
  "policies": [{"id": "p1", "src": {"type": "node", "id": "node-component"},
                "dst": {"type": "node", "id": "n2"}}]})";
// Another manifest: a third node.
constexpr const char* kSecond = R"({"id": "m2",
  "nodes": [{"id": "node-component", "name": "Self", "address": "100.64.0.1", "isSelf": true},
            {"id": "n2", "name": "Two", "address": "100.64.0.2"},
            {"id": "n3", "name": "Three", "address": "100.64.0.3"}]})";
// Marks another node as this one.
constexpr const char* kOtherSelf = R"({"id": "m3",
  "nodes": [{"id": "node-component", "name": "Self", "address": "100.64.0.1"},
            {"id": "n2", "name": "Two", "address": "100.64.0.2", "isSelf": true}]})";
// Imports, but its groups form a cycle.
constexpr const char* kCyclic = R"({"id": "m4",
  "groups": [{"id": "g1", "name": "One", "inGroupIds": ["g2"]},
             {"id": "g2", "name": "Two", "inGroupIds": ["g1"]}]})";

class SecurityAcceptanceTest : public testing::SecurityTest {
 protected:
  // "security.json" as the component writes it for the settings and, re-exported, the manifest.
  std::string FileOf(const msg::SecuritySettings& settings,
                     const std::optional<msg::ManifestRequest>& manifest) {
    security::State state;
    state.settings = settings;
    if (manifest) {
      auto imported = cv::security::ImportManifestAt(*manifest, clock_->clock.Now());
      EXPECT_TRUE(imported.ok());
      if (imported.ok()) state.manifest = (*imported)->ExportRequest();
    }
    return base::Json(state).dump();
  }
};

const std::vector<std::string> kFirstCatalog = {"n2 Two 100.64.0.2",
                                                "node-component Self 100.64.0.1 self"};
const std::vector<std::string> kSecondCatalog = {"n2 Two 100.64.0.2", "n3 Three 100.64.0.3",
                                                 "node-component Self 100.64.0.1 self"};

TEST_F(SecurityAcceptanceTest, AcceptsAndRejectsSettingsAndManifests) {
  msg::SecuritySettings strict_default;
  strict_default.config.requires_manifest_signature = true;
  const msg::SecuritySettings relaxed = SealedSettings(false);
  const msg::SecuritySettings relaxed_unsealed{{false}, std::nullopt};
  const msg::SecuritySettings strict_sealed = SealedSettings(true);
  const msg::ManifestRequest first = Sealed(kFirst);
  const msg::ManifestRequest first_unsigned = Sealed(kFirst, "--unsigned");
  const msg::ManifestRequest first_bad_hash = Sealed(kFirst, "--hash AAAA");
  const msg::ManifestRequest second = Sealed(kSecond);
  const msg::ManifestRequest second_unsigned = Sealed(kSecond, "--unsigned");
  const msg::ManifestRequest other_self = Sealed(kOtherSelf);
  const msg::ManifestRequest cyclic = Sealed(kCyclic);
  std::string first_hash;
  {
    auto imported = cv::security::ImportManifestAt(first, clock_->clock.Now());
    ASSERT_TRUE(imported.ok());
    first_hash = *(*imported)->ComputeHash();
  }
  const std::string first_seal = [&] {
    auto imported = cv::security::ImportManifestAt(first, clock_->clock.Now());
    return (*imported)->seals()[0]->String();
  }();
  const std::string first_unsigned_seal = "3: " + first_hash;
  const std::string second_unsigned_seal = [&] {
    auto imported = cv::security::ImportManifestAt(second_unsigned, clock_->clock.Now());
    return (*imported)->seals()[0]->String();
  }();

  ASSERT_FALSE(security_->SetupAsync());
  EXPECT_EQ(SecurityLines(), (std::vector<std::string>{
                                 "DEBUG | Setting up component",
                                 "INFO | Unsealed strict security settings; no seal required",
                                 kSaved, "DEBUG | No future policy activation or deactivation"}));
  EXPECT_EQ(Observe(), (Observed{kStrictFile, {}, 0, 0}));

  struct Step {
    const char* name;
    msg::SecurityRequest section;
    std::vector<std::string> lines;
    std::optional<Observed> want;  // none: nothing changes
  };
  const Observed first_accepted{FileOf(strict_default, first), kFirstCatalog, 1, 0};
  const std::vector<Step> steps = {
      {"no settings, no manifest", {}, {}, std::nullopt},
      {"settings equal to the accepted ones", {strict_default, std::nullopt}, {}, std::nullopt},
      {"signed manifest under strict settings",
       {std::nullopt, first},
       {"DEBUG | Imported manifest (seal: [" + first_seal + "])", kSaved,
        "DEBUG | No future policy activation or deactivation"},
       first_accepted},
      {"the same manifest again", {std::nullopt, first}, {}, std::nullopt},
      {"unsigned manifest under strict settings",
       {std::nullopt, second_unsigned},
       {"ERROR | Invalid manifest signature: missing signature in seal"},
       std::nullopt},
      {"hash mismatch",
       {std::nullopt, first_bad_hash},
       {"ERROR | Invalid manifest: hash mismatch: received \"AAAA\", computed \"" + first_hash +
        "\""},
       std::nullopt},
      {"another node marked as this one",
       {std::nullopt, other_self},
       {"ERROR | Invalid manifest: manifest marks node \"n2\" as this node; this node is "
        "\"node-component\""},
       std::nullopt},
      {"cyclic groups",
       {std::nullopt, cyclic},
       {"ERROR | Invalid manifest dynamic membership graph: GRAPH"},
       std::nullopt},
      {"relaxed settings without a seal",
       {relaxed_unsealed, std::nullopt},
       {"ERROR | Invalid security settings: missing seal version 1"},
       std::nullopt},
      {"sealed relaxed settings: the accepted manifest again under them",
       {relaxed, std::nullopt},
       {"DEBUG | Skipping manifest signature verification due to relaxed security settings",
        "DEBUG | Imported manifest (seal: [" + first_seal + "])", kSaved,
        "DEBUG | No future policy activation or deactivation"},
       Observed{FileOf(relaxed, first), kFirstCatalog, 2, 0}},
      {"unsigned manifest under relaxed settings",
       {std::nullopt, second_unsigned},
       {"DEBUG | Skipping manifest signature verification due to relaxed security settings",
        "DEBUG | Imported manifest (seal: [" + second_unsigned_seal + "])", kSaved,
        "DEBUG | No future policy activation or deactivation"},
       Observed{FileOf(relaxed, second_unsigned), kSecondCatalog, 3, 0}},
      {"strict settings with a manifest that fails under them",
       {strict_sealed, first_unsigned},
       {"WARN | Security settings and manifest are inconsistent; retaining previously accepted "
        "settings",
        "DEBUG | Skipping manifest signature verification due to relaxed security settings",
        "DEBUG | Imported manifest (seal: [" + first_unsigned_seal + "])", kSaved,
        "DEBUG | No future policy activation or deactivation"},
       Observed{FileOf(relaxed, first_unsigned), kFirstCatalog, 4, 0}},
      {"strict settings alone: the unsigned manifest is cleared",
       {strict_sealed, std::nullopt},
       {"WARN | Cached manifest signature invalid; clearing: missing signature in seal", kSaved},
       Observed{FileOf(strict_sealed, std::nullopt), {}, 5, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Observed before = Observe();
    Update(step.section);
    std::vector<std::string> lines = SecurityLines();
    if (!step.lines.empty() && step.lines[0].ends_with(": GRAPH") && lines.size() == 1) {
      // The graph's own text is the engine's; the line's shape is this component's.
      EXPECT_TRUE(lines[0].starts_with("ERROR | Invalid manifest dynamic membership graph: "))
          << lines[0];
    } else {
      EXPECT_EQ(lines, step.lines);
    }
    EXPECT_EQ(Observe(), step.want.value_or(before));
  }
}

TEST_F(SecurityAcceptanceTest, SkipSignatureCheckAcceptsWhatFailsItsSeal) {
  Stop();
  system::SystemCfg cfg;
  cfg.skip_signature_check = true;
  auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg,
                                       runshared::testing::PathsIn(dir_.path()));
  ASSERT_TRUE(context.ok()) << context.error().Message();
  context_ = *context;
  ASSERT_TRUE(context_->registration().LoadState());
  Start();
  ASSERT_FALSE(security_->SetupAsync());
  (void)lines_.Take();
  const msg::ManifestRequest unsigned_manifest = Sealed(kSecond, "--unsigned");
  Update({std::nullopt, unsigned_manifest});
  std::vector<std::string> lines = SecurityLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "WARN | Invalid manifest signature; ignoring due to --skip-signature-check: missing "
            "signature in seal");
  EXPECT_EQ(Observe().catalog, kSecondCatalog);
  Update({msg::SecuritySettings{{false}, std::nullopt}, std::nullopt});
  lines = SecurityLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines[0],
      "WARN | Invalid security settings; ignoring due to --skip-signature-check: missing seal "
      "version 1");
  msg::SecuritySettings relaxed;
  EXPECT_EQ(Observe().file, FileOf(relaxed, unsigned_manifest));
}

}  // namespace
}  // namespace cv::component::security
