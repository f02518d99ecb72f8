#include "pkg/platform/platmasq/manager.h"

namespace cv::platmasq {
namespace {

class NoopManager final : public Manager {
 public:
  std::vector<AppliedRuleSnapshot> AppliedRules() override { return {}; }
  base::Error ClearActiveTunnel(const base::Context&) override { return {}; }
  base::Error Reset(const base::Context&) override { return {}; }

  base::Error SetActiveTunnel(const base::Context&, std::string_view interface_name,
                              const base::Prefix& address) override {
    if (interface_name.empty() || !address.IsValid()) {
      return base::Error::New("tunnel name and address are required");
    }
    return {};
  }

  base::Error SetRules(const base::Context&, const std::vector<Rule>& rules) override {
    base::Result<std::vector<Rule>> normalized = NormalizeRules(rules);
    return normalized.ok() ? base::Error() : normalized.error();
  }
};

}  // namespace

std::shared_ptr<Manager> NewNoopManager() { return std::make_shared<NoopManager>(); }

}  // namespace cv::platmasq
