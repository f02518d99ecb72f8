#include "pkg/runtime/runshared/diagnostics/nat_diagnostics.h"

#include <algorithm>
#include <utility>

#include "pkg/runtime/runshared/diagnostics/diagnostics_order.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::runshared {

void SortOutboundNATRules(std::vector<OutboundNATRule>& rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
    if (int c = ComparePrefixTexts(a.source, b.source); c != 0) return c < 0;
    if (int c = ComparePrefixTexts(a.destination, b.destination); c != 0) return c < 0;
    return CompareAddrTexts(a.translated_source, b.translated_source) < 0;
  });
}

base::Result<NATRulesSnapshot> QueryNATRules(bool nat_disabled,
                                             OutboundNATDiagnosticsService* outbound,
                                             InboundNATDiagnosticsService* inbound) {
  if (nat_disabled) return ErrNATDisabled;
  if (outbound == nullptr || inbound == nullptr) return ErrDiagnosticsUnavailable;
  NATRulesSnapshot out;
  CV_ASSIGN_OR_RETURN(out.outbound, outbound->GetOutboundNATRules());
  CV_ASSIGN_OR_RETURN(out.inbound, inbound->GetInboundNATRules());
  return out;
}

}  // namespace cv::runshared
