#include "pkg/diagnostics/service.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/manual_clock.h"
#include "pkg/diagnostics/compress.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/profiles/subject.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/system/system.h"
#include "tests/api/fake_profiles.h"

namespace cv::diagnostics {
namespace {

// The single stream of a gzip file.
std::string Gunzip(const base::Bytes& gz) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), gz.data(), gz.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  EXPECT_EQ(archive_read_next_header(a.get(), &entry), ARCHIVE_OK);
  std::string out;
  char buffer[4096];
  for (la_ssize_t n; (n = archive_read_data(a.get(), buffer, sizeof(buffer))) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

constexpr const char* kTwoUsers = R"({"multiUser": true, "firewallDisabled": true, "profiles": [
    {"id": "pb", "name": "Office", "subject": "1000", "status": "Up", "isActive": true},
    {"id": "pa", "name": "Home", "subject": "1000"},
    {"id": "pc", "name": "Other", "subject": "1001"}],
    "diagnostics": {"natRules": {"outbound": [], "inbound": []},
      "dns": {"resolvers": {"resolvers": [{"id": 1, "source": "local",
        "cachedQueries": [{"queryKey": "a.example.|1|1"}],
        "adaptiveCache": [{"queryName": "a.example."}], "responseCacheEntryCount": 1}]}}}})";

class DiagnosticsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system::SystemCfg cfg;
    cfg.version = "9.9.9";
    system_ = std::make_unique<system::System>(cfg);
  }
  std::shared_ptr<apitest::FakeProfiles> Fake(const char* fixture) {
    return std::make_shared<apitest::FakeProfiles>(base::Parse(fixture).value(),
                                                   std::make_shared<apitest::CallLog>(),
                                                   std::make_shared<apitest::FakeSettings>());
  }
  // The fake as the service reads it; without its faces, no views and no support delivery.
  static ProfileSources Sources(apitest::FakeProfiles& fake, bool faces = true) {
    if (!faces) return {.status = &fake, .records = &fake};
    return {.status = &fake, .records = &fake, .views = &fake, .support = &fake};
  }
  base::Context Caller(const std::string& subject) {
    return profiles::WithSubject(base::Background(), subject);
  }

  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(base::Time::FromUnix(1765843200, 120000000));
  std::unique_ptr<system::System> system_;
};

// Two profiles of the caller, one active: sorted by id, the inactive one with eight "profile not
// up" sections; the disabled firewall fails its view alone; the resolvers lose their cache
// entries but keep the counts.
TEST_F(DiagnosticsServiceTest, CollectForCaller) {
  auto fake = Fake(kTwoUsers);
  Service service(system_.get(), Sources(*fake), clock_);
  const base::Json report(service.Collect(Caller("1000")));
  EXPECT_EQ(report["schemaVersion"], "1.0");
  EXPECT_EQ(report["generatedAt"], "2025-12-16T00:00:00.12Z");
  EXPECT_EQ(report["systemInfo"]["data"]["version"], "9.9.9");
  EXPECT_EQ(report["agentInfo"]["data"]["status"], "Up");
  const base::Json& entries = report["profiles"]["data"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["profile"]["id"], "pa");
  EXPECT_EQ(entries[1]["profile"]["id"], "pb");
  const base::Json not_up = {
      {"error", {{"code", "profile_not_up"}, {"message", "profile not up"}}}};
  for (const char* section : {"securityPolicies", "securityRoutes", "conntrackFlows",
                              "firewallRules", "natRules", "routes", "masquerading", "dns"}) {
    EXPECT_EQ(entries[0][section], not_up) << section;
  }
  const base::Json& active = entries[1];
  EXPECT_EQ(
      active["firewallRules"],
      base::Json({{"error", {{"code", "firewall_disabled"}, {"message", "firewall disabled"}}}}));
  EXPECT_TRUE(active["natRules"].contains("data"));
  const base::Json& resolver = active["dns"]["data"]["resolvers"]["resolvers"][0];
  EXPECT_FALSE(resolver.contains("cachedQueries"));
  EXPECT_FALSE(resolver.contains("adaptiveCache"));
  EXPECT_EQ(resolver["responseCacheEntryCount"], 1);
  // The view itself still shows them.
  auto dns = fake->GetProfileDNS(Caller("1000"), "pb");
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ(dns->resolvers.resolvers[0].cached_queries.size(), 1u);
}

TEST_F(DiagnosticsServiceTest, MissingSourcesAndFaces) {
  const base::Json none(Service(nullptr, {}, clock_).Collect(base::Background()));
  EXPECT_EQ(none["systemInfo"]["error"]["message"], "system diagnostics are unavailable");
  for (const char* section : {"agentInfo", "agentStats", "profiles"}) {
    EXPECT_EQ(none[section], base::Json({{"error",
                                          {{"code", "collection_failed"},
                                           {"message", "profile diagnostics are unavailable"}}}}));
  }

  auto fake = Fake(kTwoUsers);
  const base::Json bare(
      Service(system_.get(), Sources(*fake, false), clock_).Collect(Caller("1000")));
  EXPECT_EQ(bare["profiles"]["data"][1]["routes"],
            base::Json({{"error", {{"code", "not_supported"}, {"message", "not yet supported"}}}}));

  const base::Json nobody(Service(system_.get(), Sources(*fake), clock_).Collect(Caller("1002")));
  EXPECT_EQ(nobody["profiles"], base::Json({{"data", base::Json::array()}}));
  fake->Fail("ListProfiles", base::Error::New(""));
  const base::Json failed(Service(system_.get(), Sources(*fake), clock_).Collect(Caller("1000")));
  EXPECT_EQ(failed["profiles"], base::Json({{"error",
                                             {{"code", "collection_failed"},
                                              {"message", "diagnostics collection failed"}}}}));
}

TEST(MapSectionErrorTest, Table) {
  struct Case {
    base::Error err;
    std::string code;
  };
  const Case cases[] = {
      {profshared::ErrProfileNotUp, "profile_not_up"},
      {base::Errorf("runtime: {}", profshared::ErrProfileNotUp), "profile_not_up"},
      {profshared::ErrProfileNotFound, "profile_not_found"},
      {profshared::ErrNotYetSupported, "not_supported"},
      {runshared::ErrFirewallDisabled, "firewall_disabled"},
      {runshared::ErrNATDisabled, "nat_disabled"},
      {runshared::ErrConnectionTrackingDisabled, "conntrack_disabled"},
      {base::Canceled, "cancelled"},
      {base::Errorf("view: {}", base::DeadlineExceeded), "cancelled"},
      {base::Error::New("boom"), "collection_failed"},
  };
  for (const Case& c : cases) {
    const SectionError got = MapSectionError(c.err);
    EXPECT_EQ(got.code, c.code) << c.err.Message();
    EXPECT_EQ(got.message, c.err.Message());
  }
}

// The compressed report is one gzip stream, nothing after it, of the report's two-space JSON
// with the HTML characters and line separators escaped; an invalid byte from a host name is
// replaced rather than losing the report.
TEST_F(DiagnosticsServiceTest, CompressReport) {
  auto fake = Fake(kTwoUsers);
  runshared::DNSSnapshot dns;
  runshared::DNSSourceResolverSnapshot resolver;
  resolver.source = "<local>&";
  resolver.local_records.push_back(
      {.name = "printer\xff.lan", .record_type = "A", .value = "x\xE2\x80\xA8y"});
  dns.resolvers.resolvers.push_back(resolver);
  fake->SetDNS(dns);
  Service service(system_.get(), Sources(*fake), clock_);
  const Report report = service.Collect(Caller("1000"));
  base::Result<base::Bytes> gz = CompressReport(report);
  ASSERT_TRUE(gz.ok()) << gz.error().Message();
  ASSERT_GT(gz->size(), 18u);
  EXPECT_EQ((*gz)[0], 0x1f);
  EXPECT_EQ((*gz)[1], 0x8b);
  const std::string text = Gunzip(*gz);
  const std::size_t n = gz->size();
  const std::uint32_t isize = (*gz)[n - 4] | (*gz)[n - 3] << 8 | (*gz)[n - 2] << 16 |
                              static_cast<std::uint32_t>((*gz)[n - 1]) << 24;
  EXPECT_EQ(isize, text.size());  // the trailer ends the bytes: no padding
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": \"1.0\",\n  \"generatedAt\": "));
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\\u003clocal\\u003e\\u0026"), std::string::npos);
  EXPECT_NE(text.find("printer\xEF\xBF\xBD.lan"), std::string::npos);
  EXPECT_NE(text.find("x\\u2028y"), std::string::npos);
  const base::Result<base::Json> parsed = base::Parse(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["profiles"]["data"][1]["dns"]["data"]["resolvers"]["resolvers"][0]["source"],
            "<local>&");
}

// Delivery gets a new version 4 id, the report's time and its compressed bytes; the limit is
// inclusive; a manager without delivery and a failing delivery answer their errors.
TEST_F(DiagnosticsServiceTest, Send) {
  auto fake = Fake(kTwoUsers);
  const base::Result<base::Bytes> gz =
      CompressReport(Service(system_.get(), Sources(*fake), clock_).Collect(Caller("1000")));
  ASSERT_TRUE(gz.ok());

  Service exact(system_.get(), Sources(*fake), clock_, gz->size());
  base::Result<runshared::SupportSubmission> sent =
      exact.Send(Caller("1000"), "Title", "ann@example.com", "text");
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  const std::vector<runshared::SupportRequest> requests = fake->SupportRequests();
  ASSERT_EQ(requests.size(), 1u);
  const runshared::SupportRequest& request = requests[0];
  EXPECT_EQ(sent->id, request.id);
  EXPECT_EQ(request.id.size(), 36u);
  EXPECT_EQ(request.id[14], '4');
  EXPECT_EQ(request.generated_at, clock_->Now().UTC());
  EXPECT_EQ(request.title, "Title");
  EXPECT_EQ(request.customer_email, "ann@example.com");
  EXPECT_EQ(request.text, "text");
  EXPECT_EQ(Gunzip(request.report), Gunzip(*gz));

  Service smaller(system_.get(), Sources(*fake), clock_, gz->size() - 1);
  const base::Error too_large = smaller.Send(Caller("1000"), "", "", "").error();
  const auto* err = too_large.As<runshared::SupportError>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code(), "diagnostics_too_large");
  EXPECT_FALSE(err->Retryable());
  EXPECT_EQ(err->Message(), "compressed diagnostics report exceeds 10 MiB");
  EXPECT_EQ(fake->SupportRequests().size(), 1u);

  const base::Error refused = Service(system_.get(), Sources(*fake, false), clock_)
                                  .Send(Caller("1000"), "", "", "")
                                  .error();
  const auto* unsupported = refused.As<runshared::SupportError>();
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->Code(), "support_delivery_not_supported");
  EXPECT_EQ(unsupported->Message(), "support delivery is not supported");

  fake->Fail("SendSupportDiagnostics",
             runshared::SupportError::New("support_delivery_rate_limited", true, "slow down"));
  EXPECT_EQ(exact.Send(Caller("1000"), "", "", "").error().Message(), "slow down");
}

}  // namespace
}  // namespace cv::diagnostics
