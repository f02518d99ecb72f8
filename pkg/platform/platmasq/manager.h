// The masquerading manager: how the masquerading component hands the host the masquerading
// rules of the active tunnel. On this platform the process-wide manager is the no-op manager,
// which validates what it is given, applies nothing and reports no applied rules; a manager is
// always present, so masquerading counts as supported.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "pkg/platform/platmasq/rule.h"

namespace cv::platmasq {

class Manager {
 public:
  virtual ~Manager() = default;

  // The rules applied on the host, by interface.
  virtual std::vector<AppliedRuleSnapshot> AppliedRules() = 0;
  virtual base::Error ClearActiveTunnel(const base::Context& ctx) = 0;
  virtual base::Error Reset(const base::Context& ctx) = 0;
  // "tunnel name and address are required" without a name or an address.
  virtual base::Error SetActiveTunnel(const base::Context& ctx, std::string_view interface_name,
                                      const base::Prefix& address) = 0;
  // The error of NormalizeRules for an invalid list.
  virtual base::Error SetRules(const base::Context& ctx, const std::vector<Rule>& rules) = 0;
};

// The no-op manager: no state, callable from any thread, logs nothing.
std::shared_ptr<Manager> NewNoopManager();

}  // namespace cv::platmasq
