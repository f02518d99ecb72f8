#include "pkg/platform/platnet/provider.h"

namespace cv::platnet {
namespace {

const base::Error kNotSupported = base::Error::New("platform networking is not supported");

class NoopProvider : public Provider {
 public:
  base::Result<RouteDecision> RouteTo(const base::Context&, const base::Addr&) override {
    return kNotSupported;
  }
  RouteResults RouteToMultiple(const base::Context&,
                               const std::vector<base::Addr>& destinations) override {
    return {std::vector<RouteDecision>(destinations.size()),
            std::vector<base::Error>(destinations.size(), kNotSupported)};
  }
  base::Result<platnet::Snapshot> Snapshot(const base::Context&) override { return kNotSupported; }
  base::Result<base::ChanPtr<platnet::Snapshot>> Watch(const base::Context&) override {
    return kNotSupported;
  }
};

}  // namespace

std::shared_ptr<Provider> NewNoopProvider() { return std::make_shared<NoopProvider>(); }

}  // namespace cv::platnet
