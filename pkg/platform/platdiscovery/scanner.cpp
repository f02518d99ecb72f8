#include "pkg/platform/platdiscovery/scanner.h"

namespace cv::platdiscovery {

const base::Error ErrDiscoveryUnsupported =
    base::Error::New("network discovery is unsupported on this platform");

base::Error Scanner::Touch(const base::Context&, const base::Addr&, const Binding&) const {
  return ErrDiscoveryUnsupported;
}

base::Result<std::vector<Neighbor>> Scanner::Neighbors(const base::Context&, const Binding&) const {
  return ErrDiscoveryUnsupported;
}

TCPProbeResult Scanner::ProbeTCP(const base::Context&, const base::Addr&, std::uint16_t,
                                 const Binding&) const {
  return TCPProbeResult{.status = "unknown", .host_positive = false};
}

std::vector<std::string> Scanner::LookupPTR(const base::Context&, const base::Addr&,
                                            const std::vector<Resolver>&, const Binding&) const {
  return {};
}

base::Result<std::vector<HostnameObservation>> Scanner::DiscoverMDNS(const base::Context&,
                                                                     const std::vector<base::Addr>&,
                                                                     const Binding&) const {
  return ErrDiscoveryUnsupported;
}

}  // namespace cv::platdiscovery
