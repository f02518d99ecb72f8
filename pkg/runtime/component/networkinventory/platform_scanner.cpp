#include <utility>

#include "pkg/platform/platdiscovery/scanner_linux.h"
#include "pkg/runtime/component/networkinventory/scanner.h"

namespace cv::component::networkinventory {
namespace {

platdiscovery::Binding BindingOf(const ScanAttachment& a) {
  return platdiscovery::Binding{.interface_name = a.interface_name,
                                .interface_index = static_cast<int>(a.interface_index),
                                .source_address = a.source_address,
                                .prefix = a.prefix};
}

class PlatformScannerImpl final : public NetworkScanner {
 public:
  Task<base::Result<std::vector<platdiscovery::HostnameObservation>>> DiscoverMDNS(
      base::Context ctx, ScanAttachment attachment, std::vector<base::Addr> addresses) override {
    return scanner_.DiscoverMDNS(std::move(ctx), std::move(addresses), BindingOf(attachment));
  }
  Task<std::vector<std::string>> LookupPTR(
      base::Context ctx, ScanAttachment attachment, base::Addr address,
      std::vector<platdiscovery::Resolver> resolvers) override {
    return scanner_.LookupPTR(std::move(ctx), std::move(address), std::move(resolvers),
                              BindingOf(attachment));
  }
  Task<base::Result<std::vector<platdiscovery::Neighbor>>> Neighbors(
      base::Context ctx, ScanAttachment attachment) override {
    return scanner_.Neighbors(std::move(ctx), BindingOf(attachment));
  }
  Task<platdiscovery::TCPProbeResult> ProbeTCP(base::Context ctx, ScanAttachment attachment,
                                               base::Addr address, std::uint16_t port) override {
    return scanner_.ProbeTCP(std::move(ctx), std::move(address), port, BindingOf(attachment));
  }
  bool Supported() const override { return scanner_.Supported(); }
  Task<base::Error> Touch(base::Context ctx, ScanAttachment attachment,
                          base::Addr address) override {
    return scanner_.Touch(std::move(ctx), std::move(address), BindingOf(attachment));
  }

 private:
  platdiscovery::LinuxScanner scanner_;
};

}  // namespace

std::shared_ptr<NetworkScanner> PlatformScanner() {
  return std::make_shared<PlatformScannerImpl>();
}

}  // namespace cv::component::networkinventory
