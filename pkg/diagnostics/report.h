// The diagnostics report: for the calling user, the system information, the agent's state and
// statistics, and each profile's summary with its eight diagnostic views. A failure in one part
// becomes that section's error and never fails the report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"
#include "pkg/runtime/runshared/records/agent_stats.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/sysshared/sysshared.h"

namespace cv::diagnostics {

// {"code", "message"}.
struct SectionError {
  std::string code;
  std::string message;

  friend bool operator==(const SectionError&, const SectionError&) = default;
};
void to_json(base::Json& j, const SectionError& v);

// {"data"} or {"error"}: exactly one is set.
template <class T>
struct Section {
  std::optional<T> data;
  std::optional<SectionError> error;
};

template <class T>
void to_json(base::Json& j, const Section<T>& v) {
  j = base::Json::object();
  if (v.data) j["data"] = *v.data;
  if (v.error) j["error"] = *v.error;
}

// The code and text of a failed section: "profile_not_up", "profile_not_found", "not_supported",
// "firewall_disabled", "nat_disabled", "conntrack_disabled", "cancelled" (the context ended) or
// "collection_failed", by the first value err is or wraps.
SectionError MapSectionError(const base::Error& err);

// The section of a fetched value: its error, or a copy of the value.
template <class T>
Section<T> CollectSection(const base::Result<T>& value) {
  if (!value.ok()) return {.data = std::nullopt, .error = MapSectionError(value.error())};
  return {.data = *value, .error = std::nullopt};
}

// A section that failed with the given code and message.
template <class T>
Section<T> FailedSection(std::string code, std::string message) {
  return {.data = std::nullopt, .error = SectionError{std::move(code), std::move(message)}};
}

struct ProfileReport {
  profshared::ProfileBrief profile;
  Section<runshared::SecurityPoliciesSnapshot> security_policies;
  Section<runshared::SecurityRoutesSnapshot> security_routes;
  Section<runshared::ConntrackFlowsSnapshot> conntrack_flows;
  Section<runshared::FirewallRulesSnapshot> firewall_rules;
  Section<runshared::NATRulesSnapshot> nat_rules;
  Section<runshared::RoutesSnapshot> routes;
  Section<runshared::MasqueradingSnapshot> masquerading;
  Section<runshared::DNSSnapshot> dns;
};
void to_json(base::Json& j, const ProfileReport& v);

inline constexpr std::string_view kReportSchemaVersion = "1.0";

struct Report {
  std::string schema_version{kReportSchemaVersion};
  base::Time generated_at;  // UTC
  Section<sysshared::SystemInfo> system_info;
  Section<runshared::RuntimeInfo> agent_info;
  Section<runshared::AgentStats> agent_stats;
  Section<std::vector<ProfileReport>> profiles;
};
void to_json(base::Json& j, const Report& v);

}  // namespace cv::diagnostics
