#include "pkg/runtime/runshared/diagnostics/masquerading_diagnostics.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"

namespace cv::runshared {

namespace cn = connectivity;

DerivedMasqueradingRules DeriveMasqueradingRules(const cn::ResolvedPolicySnapshot& snapshot,
                                                 bool translation_enabled) {
  DerivedMasqueradingRules out;
  if (!translation_enabled) return out;
  std::vector<platmasq::Rule> rules;
  for (const cn::ResolvedPolicyRoute& route : snapshot.routes) {
    if (!route.IsOperational() || !snapshot.IsDestinationSide(route) ||
        snapshot.IsSourceSide(route) || route.src_node_id.empty() || route.dst.type != "net") {
      continue;
    }
    for (const base::Prefix& prefix : route.packet_dst_prefixes) {
      // An invalid prefix masks to the invalid one, which is no IPv4 prefix either.
      const base::Prefix masked = prefix.Masked();
      if (!masked.Addr().Is4()) {
        out.warnings.push_back(fmt::format("Skipping IPv6 masquerading destination prefix {}",
                                           base::Quote(masked.String())));
        continue;
      }
      // NormalizeRules drops the duplicates.
      rules.push_back({{}, masked, std::string(platmasq::kNATSideDestination)});
    }
  }
  base::Result<std::vector<platmasq::Rule>> normalized = platmasq::NormalizeRules(std::move(rules));
  if (!normalized.ok()) {
    out.error = fmt::format("Failed to normalize masquerading rules: {}", normalized.error());
    return out;
  }
  out.rules = std::move(*normalized);
  return out;
}

MasqueradingSnapshot BuildMasqueradingSnapshot(bool supported,
                                               const std::vector<platmasq::Rule>& applied,
                                               const std::string& last_apply_error,
                                               const std::optional<base::Time>& updated_at) {
  MasqueradingSnapshot out;
  out.supported = supported;
  out.last_apply_error = last_apply_error;
  out.updated_at = updated_at;
  out.rules.reserve(applied.size());
  for (const platmasq::Rule& rule : applied) {
    out.rules.push_back({rule.source.IsValid() ? rule.source.String() : "<tunnel>",
                         rule.destination.String(), rule.nat_side});
    if (rule.nat_side == platmasq::kNATSideSource) ++out.source_side_rule_count;
    if (rule.nat_side == platmasq::kNATSideDestination) ++out.destination_side_rule_count;
  }
  out.rule_count = static_cast<std::int64_t>(out.rules.size());
  return out;
}

}  // namespace cv::runshared
