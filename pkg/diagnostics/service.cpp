#include "pkg/diagnostics/service.h"

#include <algorithm>
#include <utility>

#include "pkg/diagnostics/compress.h"
#include "pkg/diagnostics/uuid.h"
#include "pkg/profiles/profshared/errors.h"

namespace cv::diagnostics {

Service::Service(system::SystemAPI* system, ProfileSources profiles,
                 std::shared_ptr<base::TimeSource> clock, std::size_t max_compressed_size)
    : system_(system),
      profiles_(profiles),
      clock_(std::move(clock)),
      max_compressed_size_(max_compressed_size) {}

Report Service::Collect(const base::Context& ctx) {
  Report report;
  report.generated_at = clock_->Now().UTC();
  if (system_ == nullptr) {
    report.system_info = FailedSection<sysshared::SystemInfo>("collection_failed",
                                                              "system diagnostics are unavailable");
  } else {
    report.system_info = CollectSection(system_->GetSystemInfo(ctx));
  }
  if (profiles_.status == nullptr || profiles_.records == nullptr) {
    static constexpr std::string_view kUnavailable = "profile diagnostics are unavailable";
    report.agent_info =
        FailedSection<runshared::RuntimeInfo>("collection_failed", std::string(kUnavailable));
    report.agent_stats =
        FailedSection<runshared::AgentStats>("collection_failed", std::string(kUnavailable));
    report.profiles =
        FailedSection<std::vector<ProfileReport>>("collection_failed", std::string(kUnavailable));
    return report;
  }
  report.agent_info = CollectSection(profiles_.status->GetAgentInfo(ctx));
  report.agent_stats = CollectSection(profiles_.status->GetAgentStats(ctx));
  base::Result<std::vector<profshared::ProfileBrief>> briefs = profiles_.records->ListProfiles(ctx);
  if (!briefs.ok()) {
    report.profiles = {.data = std::nullopt, .error = MapSectionError(briefs.error())};
    return report;
  }
  std::sort(briefs->begin(), briefs->end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<ProfileReport> entries;
  for (const profshared::ProfileBrief& brief : *briefs) {
    entries.push_back(CollectProfile(ctx, brief));
  }
  report.profiles = {.data = std::move(entries), .error = std::nullopt};
  return report;
}

ProfileReport Service::CollectProfile(const base::Context& ctx,
                                      const profshared::ProfileBrief& brief) {
  ProfileReport entry;
  entry.profile = brief;
  profiles::ProfilesDiagnosticsAPI* views = profiles_.views;
  if (views == nullptr) {
    const SectionError error = MapSectionError(profshared::ErrNotYetSupported);
    entry.security_policies.error = error;
    entry.security_routes.error = error;
    entry.conntrack_flows.error = error;
    entry.firewall_rules.error = error;
    entry.nat_rules.error = error;
    entry.routes.error = error;
    entry.masquerading.error = error;
    entry.dns.error = error;
    return entry;
  }
  const std::string& id = brief.id;
  entry.security_policies = CollectSection(views->GetProfileSecurityPolicies(ctx, id));
  entry.security_routes = CollectSection(views->GetProfileSecurityRoutes(ctx, id));
  entry.conntrack_flows = CollectSection(views->GetProfileConntrackFlows(ctx, id));
  entry.firewall_rules = CollectSection(views->GetProfileFirewallRules(ctx, id));
  entry.nat_rules = CollectSection(views->GetProfileNATRules(ctx, id));
  entry.routes = CollectSection(views->GetProfileRoutes(ctx, id));
  entry.masquerading = CollectSection(views->GetProfileMasquerading(ctx, id));
  base::Result<runshared::DNSSnapshot> dns = views->GetProfileDNS(ctx, id);
  if (dns.ok()) {
    // The report carries the entry counts, not the cache entries themselves.
    for (runshared::DNSSourceResolverSnapshot& resolver : dns->resolvers.resolvers) {
      resolver.cached_queries.clear();
      resolver.adaptive_cache.clear();
    }
  }
  entry.dns = CollectSection(dns);
  return entry;
}

base::Result<runshared::SupportSubmission> Service::Send(const base::Context& ctx,
                                                         const std::string& title,
                                                         const std::string& customer_email,
                                                         const std::string& text) {
  Report report = Collect(ctx);
  base::Result<base::Bytes> compressed = CompressReport(report);
  if (!compressed.ok()) {
    return runshared::SupportError::New(std::string(runshared::kSupportDeliveryFailed), true,
                                        "encoding diagnostics report", compressed.error());
  }
  if (compressed->size() > max_compressed_size_) {
    return runshared::SupportError::New(std::string(runshared::kDiagnosticsTooLarge), false,
                                        "compressed diagnostics report exceeds 10 MiB");
  }
  profiles::ProfilesSupportAPI* support = profiles_.support;
  if (support == nullptr) {
    return runshared::SupportError::New(std::string(runshared::kSupportDeliveryNotSupported), false,
                                        "support delivery is not supported");
  }
  base::Result<std::string> id = NewUUIDv4();
  if (!id.ok()) {
    return runshared::SupportError::New(std::string(runshared::kSupportDeliveryFailed), true,
                                        "generating submission id", id.error());
  }
  runshared::SupportRequest request;
  request.id = std::move(id).value();
  request.title = title;
  request.customer_email = customer_email;
  request.text = text;
  request.generated_at = report.generated_at;
  request.report = std::move(compressed).value();
  return support->SendSupportDiagnostics(ctx, request);
}

}  // namespace cv::diagnostics
