#include <gtest/gtest.h>

#include <filesystem>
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

constexpr const char* kManifest = R"({"id": "m1",
  "nodes": [{"id": "node-component", "name": "Self", "address": "100.64.0.1", "isSelf": true},
            {"id": "n2", "name": "Two", "address": "100.64.0.2"}]})";

constexpr const char* kLoaded = "DEBUG | State loaded successfully";

class SecuritySetupTest : public testing::SecurityTest {};

TEST_F(SecuritySetupTest, VerifiesWhatItLoadsAndRewritesTheFile) {
  const msg::ManifestRequest signed_manifest = Sealed(kManifest);
  const msg::ManifestRequest unsigned_manifest = Sealed(kManifest, "--unsigned");
  auto imported = cv::security::ImportManifestAt(signed_manifest, clock_->clock.Now());
  ASSERT_TRUE(imported.ok());
  security::State strict_signed;
  strict_signed.manifest = (*imported)->ExportRequest();
  // Spaced out and with a key the state does not know: the rewrite is compact and clean.
  const std::string strict_signed_loose =
      "{ \"unknown\": 1,\n \"settings\": " + base::Json(strict_signed.settings).dump(2) +
      ",\n \"manifest\": " + base::Json(*strict_signed.manifest).dump(2) + "}";
  security::State relaxed_bad_seal;
  relaxed_bad_seal.settings = {{false}, std::vector<msg::Seal>{{1, "bad", std::nullopt}}};
  relaxed_bad_seal.manifest = unsigned_manifest;
  const std::string seal_text = (*imported)->seals()[0]->String();
  const std::vector<std::string> catalog = {"n2 Two 100.64.0.2",
                                            "node-component Self 100.64.0.1 self"};

  struct Case {
    const char* name;
    bool registered;
    std::string file;  // "security.json" before Setup
    std::vector<std::string> lines;
    Observed want;
  };
  const Case cases[] = {
      {"relaxed settings whose seal fails fall back to strict ones, clearing the unsigned manifest",
       true,
       base::Json(relaxed_bad_seal).dump(),
       {"DEBUG | Setting up component", kLoaded,
        "ERROR | Invalid security settings: missing signature in seal",
        "WARN | Cached manifest signature invalid; clearing: missing signature in seal", kSaved},
       {kStrictFile, {}, 0, 0}},
      {"the stored pair verifies and the file is written again",
       true,
       strict_signed_loose,
       {"DEBUG | Setting up component", kLoaded,
        "INFO | Unsealed strict security settings; no seal required",
        "DEBUG | Imported manifest (seal: [" + seal_text + "])", kSaved, kNoRecheck},
       {base::Json(strict_signed).dump(), catalog, 1, 0}},
      {"an incomplete registration starts from the default state",
       false,
       strict_signed_loose,
       {"DEBUG | Setting up component", "DEBUG | State reset successfully",
        "INFO | Unsealed strict security settings; no seal required", kSaved, kNoRecheck},
       {kStrictFile, {}, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    if (!c.registered) {
      ASSERT_FALSE(context_->registration().MarkUnregistered());
    }
    runshared::testing::WriteWholeFile(FilePath(), c.file);
    Start();
    (void)lines_.Take();
    ASSERT_FALSE(security_->SetupAsync());
    EXPECT_EQ(SecurityLines(), c.lines);
    EXPECT_EQ(Observe(), c.want);
  }
}

TEST_F(SecuritySetupTest, ResetPublishesNoneEmptiesTheCatalogAndDeletesTheFile) {
  ASSERT_FALSE(security_->SetupAsync());
  Update({std::nullopt, Sealed(kManifest)});
  auto [id, events] = security_->SubscribeManifest(false);
  ASSERT_EQ(Observe().generation, 1u);
  ASSERT_TRUE(security_->GetSecurityPolicies()->policies.has_value());
  ResetSecurity();
  EXPECT_EQ(Observe(), (Observed{"missing", {}, 2, 0}));
  EXPECT_EQ(security_->GetManifestSnapshot().manifest, nullptr);
  EXPECT_EQ(events->TryRecv(), (runshared::SecurityManifestChangedEvent{2}));
  EXPECT_FALSE(security_->GetSecurityPolicies()->policies.has_value());
  msg::Report report;
  security_->GetReport(report);
  EXPECT_EQ(base::Json(*report.security).dump(),
            R"({"settings":{"config":{"requiresManifestSignature":true}}})");
  security_->UnsubscribeManifest(id);
}

}  // namespace
}  // namespace cv::component::security
