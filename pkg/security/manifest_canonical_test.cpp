#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "pkg/cryptography/organization_cipher.h"
#include "pkg/security/canonical.h"
#include "pkg/security/manifest_import.h"
#include "pkg/security/manifest_testing.h"
#include "pkg/security/security_testing.h"
#include "tests/testsupport/shell.h"

namespace cv::security {
namespace {

using testing::LoadFixture;
using testing::ParseRequest;
using testing::TimeOf;

constexpr const char* kFixture = "manifest_full.json";
constexpr const char* kPython = "/usr/bin/python3";

std::shared_ptr<Manifest> ImportOrFail(const msg::ManifestRequest& request) {
  base::Result<std::shared_ptr<Manifest>> manifest =
      ImportManifestAt(request, TimeOf("2024-05-15T00:00:00Z"));
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  return manifest.ok() ? *manifest : std::make_shared<Manifest>();
}

cryptography::OrganizationCipher Cipher() {
  cryptography::KeyBytes key;
  key.fill(0x42);
  return cryptography::OrganizationCipher("org-1", "", cryptography::Key(key));
}

template <class T>
void Shuffle(std::optional<std::vector<T>>& list, std::mt19937& random) {
  if (list) std::shuffle(list->begin(), list->end(), random);
}
template <class T>
void Shuffle(std::vector<T>& list, std::mt19937& random) {
  std::shuffle(list.begin(), list.end(), random);
}

// Every list whose order the canonical form does not keep, reordered. Selector lists keep their
// order: they are hashed as received.
msg::ManifestRequest Shuffled(msg::ManifestRequest request, unsigned seed) {
  std::mt19937 random(seed);
  Shuffle(request.users, random);
  Shuffle(request.groups, random);
  Shuffle(request.nodes, random);
  Shuffle(request.tags, random);
  Shuffle(request.networks, random);
  Shuffle(request.zones, random);
  Shuffle(request.policies, random);
  for (auto& u : *request.users) Shuffle(u.in_group_ids, random);
  for (auto& g : *request.groups) Shuffle(g.in_group_ids, random);
  for (auto& n : *request.nodes) {
    Shuffle(n.with_tag_ids, random);
    Shuffle(n.network_ids, random);
  }
  for (auto& t : *request.tags) Shuffle(t.with_tag_ids, random);
  for (auto& n : *request.networks) {
    Shuffle(n.addresses, random);
    Shuffle(n.services, random);
    Shuffle(n.in_zone_ids, random);
    Shuffle(n.reachable_via_ids, random);
  }
  for (auto& z : *request.zones) Shuffle(z.in_zone_ids, random);
  for (auto& p : *request.policies) {
    Shuffle(p.src.services, random);
    Shuffle(p.dst.services, random);
  }
  return request;
}

TEST(ManifestCanonicalTest, ShuffledListsGiveTheSameFingerprintAndHash) {
  const msg::ManifestRequest request = LoadFixture(kFixture);
  const auto reference = ImportOrFail(request);
  const std::string fingerprint = *reference->ComputeFingerprint();
  const std::string hash = *reference->ComputeHash();
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    const auto shuffled = ImportOrFail(Shuffled(request, seed));
    EXPECT_EQ(*shuffled->ComputeFingerprint(), fingerprint);
    EXPECT_EQ(*shuffled->ComputeHash(), hash);
  }
}

TEST(ManifestCanonicalTest, IdentitySelfAndSealsAreNotHashed) {
  const msg::ManifestRequest request = LoadFixture(kFixture);
  const std::string hash = *ImportOrFail(request)->ComputeHash();
  msg::ManifestRequest other = request;
  other.id = "another-id";
  other.seals.reset();
  for (auto& node : *other.nodes) node.is_self = node.id == "n-gw";
  EXPECT_EQ(*ImportOrFail(other)->ComputeHash(), hash);

  msg::ManifestRequest renamed = request;
  (*renamed.nodes)[0].name = "gateway-2";
  EXPECT_NE(*ImportOrFail(renamed)->ComputeHash(), hash);
}

TEST(ManifestCanonicalTest, EmptyManifest) {
  const auto empty = ImportOrFail(ParseRequest(R"({"id":"m"})"));
  EXPECT_EQ(*empty->ComputeFingerprint(), "{}");
  EXPECT_EQ(*empty->ComputeHash(), *HashString("{}"));
  EXPECT_EQ(empty->ComputeHash()->size(), 44u);
}

TEST(ManifestCanonicalTest, HashingLeavesThePoliciesUntouched) {
  const auto m = ImportOrFail(LoadFixture(kFixture));
  const std::string hash = *m->ComputeHash();
  PolicyRef narrowed;
  for (const PolicyRef& p : m->policies()) {
    if (p->dst.services.size() > 1) narrowed = p;
  }
  ASSERT_TRUE(narrowed);
  std::vector<ServiceRef>& services = narrowed->dst.services.items();
  std::reverse(services.begin(), services.end());
  const std::string reversed_text = narrowed->dst.String();
  EXPECT_EQ(*m->ComputeHash(), hash);
  EXPECT_EQ(narrowed->dst.String(), reversed_text);
}

// A published manifest is read by many threads without locks: hashing, verification and
// resolution must not write to it (run under ThreadSanitizer).
TEST(ManifestCanonicalTest, PublishedManifestIsReadConcurrently) {
  const auto cipher = Cipher();
  auto imported = ImportOrFail(LoadFixture(kFixture));
  ASSERT_FALSE(imported->Seal(cipher));
  const std::shared_ptr<const Manifest> published = imported;
  const std::string hash = *published->ComputeHash();
  std::vector<std::thread> readers;
  std::vector<int> good(4, 0);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        const bool same = *published->ComputeHash() == hash && !published->VerifySeal(cipher) &&
                          published->tags_by_id().at("t-prod")->ResolveToNodes().size() == 2;
        good[i] += same ? 1 : 0;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(good, std::vector<int>(4, 5));
}

TEST(ManifestCanonicalTest, InvalidUTF8BecomesReplacementCharacters) {
  base::Json value = base::Json::object();
  value["name"] = std::string("a\xff\xc3");
  value[std::string("k\xfe")] = "v";
  EXPECT_EQ(*CanonicalJSON(value),
            "{\"k\xEF\xBF\xBD\":\"v\",\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

// The canonical text built from the request by an independent program (Debian's python3 with
// json, ipaddress and hashlib) must match ours byte for byte.
TEST(ManifestCanonicalTest, HashMatchesAnIndependentComputation) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
  const testsupport::ShellResult result = testsupport::RunShell(
      std::string(kPython) + " " +
      testsupport::ShellQuote(testing::TestDataPath("canonical_hash.py").string()) + " " +
      testsupport::ShellQuote(testing::TestDataPath(kFixture).string()));
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::size_t line_end = result.output.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  const std::string python_hash = result.output.substr(0, line_end);
  std::string python_text = result.output.substr(line_end + 1);
  if (!python_text.empty() && python_text.back() == '\n') python_text.pop_back();

  const auto m = ImportOrFail(LoadFixture(kFixture));
  EXPECT_EQ(*m->ComputeFingerprint(), python_text);
  EXPECT_EQ(*m->ComputeHash(), python_hash);
}

TEST(ManifestCanonicalTest, SealAndVerify) {
  const auto cipher = Cipher();
  const auto m = ImportOrFail(LoadFixture(kFixture));
  ASSERT_FALSE(m->Seal(cipher));
  ASSERT_EQ(m->seals().size(), 1u);
  EXPECT_EQ(m->seals()[0]->version, 3);
  EXPECT_EQ(m->seals()[0]->hash, *m->ComputeHash());
  EXPECT_FALSE(m->VerifySeal(cipher));

  cryptography::KeyBytes other_key;
  other_key.fill(0x43);
  EXPECT_TRUE(
      m->VerifySeal(cryptography::OrganizationCipher("org-1", "", cryptography::Key(other_key))));

  const SealRef good = m->seals()[0];
  const auto unsigned_seal = std::make_shared<Seal>(good->WithoutSignature());
  const auto stale = std::make_shared<Seal>(*good);
  stale->hash = "stale";
  const auto version1 = std::make_shared<Seal>(*good);
  version1->version = 1;
  const auto wrong_signature =
      std::make_shared<Seal>(good->WithSignature(*cipher.SignSecurityManifest("some other text")));
  struct Case {
    const char* name;
    Seals seals;
    std::string want;
  } cases[] = {
      {"version 1 and 3", Seals{version1, good}, ""},
      {"only version 1", Seals{version1}, "missing seal version 3"},
      {"unsigned version 3 before any hashing", Seals{unsigned_seal, good},
       "missing signature in seal"},
      {"stale hash", Seals{stale}, "invalid hash in seal: stale"},
      {"signature of other text", Seals{wrong_signature}, "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sealed = testing::Edited(*m, [&](Manifest::Fields& edit) { edit.seals = c.seals; });
    const base::Error err = sealed->VerifySeal(cipher);
    EXPECT_EQ(err ? err.Message() : std::string(), c.want);
  }
}

}  // namespace
}  // namespace cv::security
