#include <gtest/gtest.h>

#include <chrono>

#include "pkg/cryptography/organization_cipher.h"
#include "pkg/security/manifest_import.h"
#include "pkg/security/security_testing.h"

namespace cv::security {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::LoadFixture;
using testing::ParseRequest;
using testing::TimeOf;

constexpr const char* kFixture = "manifest_full.json";

std::shared_ptr<Manifest> ImportOrFail(const msg::ManifestRequest& request, base::Time at) {
  base::Result<std::shared_ptr<Manifest>> manifest = ImportManifestAt(request, at);
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  return manifest.ok() ? *manifest : std::make_shared<Manifest>();
}

// The request goes through JSON on its way to and from the stored state.
msg::ManifestRequest ThroughJSON(const msg::ManifestRequest& request) {
  return ParseRequest(base::Json(request).dump());
}

TEST(ManifestExportTest, ReimportKeepsTheHashAndTheSeal) {
  cryptography::KeyBytes key;
  key.fill(9);
  const cryptography::OrganizationCipher cipher("org-1", "", cryptography::Key(key));
  const base::Time at = TimeOf("2024-05-15T00:00:00Z");
  const auto original = ImportOrFail(LoadFixture(kFixture), at);
  ASSERT_FALSE(original->Seal(cipher));

  const msg::ManifestRequest exported = original->ExportRequest();
  const auto again = ImportOrFail(ThroughJSON(exported), TimeOf("2031-01-01T00:00:00Z"));
  EXPECT_EQ(*again->ComputeFingerprint(), *original->ComputeFingerprint());
  EXPECT_EQ(*again->ComputeHash(), *original->ComputeHash());
  EXPECT_TRUE(again->seals().Equal(&original->seals()));
  EXPECT_FALSE(again->VerifySeal(cipher));
  base::Result<std::shared_ptr<Manifest>> verified = ImportVerifiedManifestAt(exported, at);
  EXPECT_TRUE(verified.ok()) << verified.error().Message();
  EXPECT_EQ(ThroughJSON(again->ExportRequest()), ThroughJSON(exported));

  const msg::ManifestReport report = original->ExportReport();
  EXPECT_EQ(report.id, "manifest-2024-05");
  ASSERT_TRUE(report.seals);
  EXPECT_EQ(report.seals->size(), 1u);
}

TEST(ManifestExportTest, ExportedForms) {
  const auto m = ImportOrFail(LoadFixture(kFixture), {});
  const msg::ManifestRequest out = m->ExportRequest();
  const msg::ManifestNetwork& lab = (*out.networks)[1];
  EXPECT_EQ(lab.address, "192.168.1.7/32");
  EXPECT_EQ(lab.addresses, (std::vector<std::string>{"192.168.1.7/32"}));
  const msg::ManifestNetwork& office = (*out.networks)[0];
  ASSERT_TRUE(office.services);
  EXPECT_EQ((*office.services)[0].id, "https");  // the network's own order
  EXPECT_FALSE((*out.networks)[3].services);
  const msg::ManifestNode& gateway = (*out.nodes)[0];
  EXPECT_FALSE(gateway.is_self);
  EXPECT_EQ(gateway.is_egress, false);
  EXPECT_EQ((*out.nodes)[1].is_self, true);
  const msg::ManifestGroup& engineering = (*out.groups)[1];
  ASSERT_TRUE(engineering.include);
  EXPECT_TRUE(engineering.include->empty());
  EXPECT_EQ(engineering.origin, "manual");
  EXPECT_FALSE((*out.users)[2].in_group_ids);
  EXPECT_FALSE(ImportOrFail(ParseRequest(R"({"id":"m"})"), {})->ExportRequest().users);
}

TEST(ManifestExportTest, UserSourcesLoseTheirModeButNotTheirHash) {
  const char* request = R"({"id":"m","users":[{"email":"a@example.com","origin":""}],
    "nodes":[{"id":"n1","name":"web1","origin":"","address":""}],
    "policies":[{"id":"p1","origin":"","src":{"type":"user","id":"a@example.com","name":""},
                 "dst":{"type":"node","id":"n1","name":""},"sourceNetworkMode":"private"}]})";
  const auto from_controller = ImportOrFail(ParseRequest(request), {});
  const auto reimported = ImportOrFail(ThroughJSON(from_controller->ExportRequest()), {});
  EXPECT_EQ(reimported->policies()[0]->source_network_mode, "reachable");
  EXPECT_FALSE(reimported->HasSameActivePolicies(from_controller.get()));
  EXPECT_EQ(*reimported->ComputeHash(), *from_controller->ComputeHash());

  msg::ManifestRequest renamed = ParseRequest(request);
  (*renamed.policies)[0].id = "p2";
  EXPECT_TRUE(ImportOrFail(renamed, {})->HasSameActivePolicies(from_controller.get()));
  EXPECT_FALSE(from_controller->HasSameActivePolicies(nullptr));
}

TEST(ManifestExportTest, NextActivityRecheckDelay) {
  const base::Time now = TimeOf("2024-05-01T10:00:00Z");
  const auto policy = [](const char* window) {
    return std::string(
               R"({"id":"m","nodes":[{"id":"n1","name":"web1","origin":"","address":""}],)"
               R"("policies":[{"id":"p","origin":"","src":{"type":"node","id":"n1","name":""},)"
               R"("dst":{"type":"node","id":"n1","name":""})") +
           window + "}]}";
  };
  struct Case {
    const char* name;
    std::string request;
    base::Duration cap;
    std::optional<base::Duration> want;
  } cases[] = {
      {"boundary within the cap", policy(R"(,"validFromDate":"2024-05-01T10:00:10Z")"), seconds(60),
       seconds(10)},
      {"boundary beyond the cap", policy(R"(,"validFromDate":"2024-05-01T10:10:00Z")"), seconds(60),
       seconds(60)},
      {"no cap", policy(R"(,"validFromDate":"2024-05-01T10:10:00Z")"), seconds(0), minutes(10)},
      {"window closed in the past", policy(R"(,"validUntilDate":"2024-04-01T00:00:00Z")"),
       seconds(60), seconds(60)},
      {"disabled dated policy",
       policy(R"(,"isEnabled":false,"validFromDate":"2024-05-01T10:00:10Z")"), seconds(60),
       std::nullopt},
      {"empty window",
       policy(R"(,"validFromDate":"2024-05-01T11:00:00Z","validUntilDate":"2024-05-01T11:00:00Z")"),
       seconds(60), std::nullopt},
      {"no dates", policy(""), seconds(60), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = ImportOrFail(ParseRequest(c.request), now);
    EXPECT_EQ(m->NextActivityRecheckDelay(now, c.cap), c.want);
  }

  // A change that falls exactly now is not ahead: the time-bounded policy still asks for the cap.
  const auto m =
      ImportOrFail(ParseRequest(policy(R"(,"validUntilDate":"2024-05-01T10:00:05Z")")), now);
  const base::Time boundary = now.Add(seconds(5));
  EXPECT_EQ(m->next_activity_change_time(), boundary);
  EXPECT_EQ(m->NextActivityRecheckDelay(now, seconds(60)), seconds(5));
  EXPECT_EQ(m->NextActivityRecheckDelay(boundary, seconds(60)), seconds(60));
  EXPECT_EQ(m->NextActivityRecheckDelay(boundary, seconds(0)), std::nullopt);
}

TEST(ManifestExportTest, Dump) {
  const auto bare = ImportOrFail(ParseRequest(R"({"id":"m",
    "tags":[{"id":"t1","name":"web","origin":""}],
    "zones":[{"id":"z1","name":"DMZ","origin":""}]})"),
                                 {});
  EXPECT_EQ(bare->Dump(), "Manifest:\nTag web:\nZone DMZ:\n");

  const auto m = ImportOrFail(LoadFixture(kFixture), {});
  const std::string dump = m->Dump();
  EXPECT_TRUE(dump.starts_with("Manifest:\nUser alice@example.com, passwordHash: 0x")) << dump;
  EXPECT_EQ(dump.find("$2b$"), std::string::npos);
  EXPECT_NE(
      dump.find("Group All:\n  Groups: Engineering, Operations\n  Users: alice@example.com\n"),
      std::string::npos)
      << dump;
  EXPECT_NE(dump.find("Network Lab, address 192.168.1.7/32:\n  In Zones: Laboratory\n"
                      "  Reachable Via: Office\n  Nodes: gateway\n"),
            std::string::npos)
      << dump;
  EXPECT_TRUE(dump.ends_with(m->policies()[m->policies().size() - 1]->String() + "\n"));
}

}  // namespace
}  // namespace cv::security
