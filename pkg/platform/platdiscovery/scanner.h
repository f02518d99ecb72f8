// Network discovery of the devices reachable on a local attachment: the records the scanners
// share, and the scanner of a platform without discovery, which keeps no state and answers every
// operation as unsupported, so the inventory reports discovery as unavailable instead of failing.
// Linux hosts have LinuxScanner (scanner_linux.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"

namespace cv::platdiscovery {

// "network discovery is unsupported on this platform"; compared by identity.
extern const base::Error ErrDiscoveryUnsupported;

// The local attachment a scan runs on.
struct Binding {
  std::string interface_name;
  int interface_index = 0;
  base::Addr source_address;
  base::Prefix prefix;
};

struct Neighbor {
  base::Addr address;
  std::string mac;
  bool usable = false;
};

struct Resolver {
  base::Addr address;
  std::uint16_t port = 0;
};

struct HostnameObservation {
  base::Addr address;
  std::vector<std::string> names;
};

struct TCPProbeResult {
  std::string status;
  bool host_positive = false;
};

class Scanner {
 public:
  bool Supported() const { return false; }
  base::Error Touch(const base::Context& ctx, const base::Addr& target,
                    const Binding& binding) const;
  base::Result<std::vector<Neighbor>> Neighbors(const base::Context& ctx,
                                                const Binding& binding) const;
  TCPProbeResult ProbeTCP(const base::Context& ctx, const base::Addr& target, std::uint16_t port,
                          const Binding& binding) const;
  std::vector<std::string> LookupPTR(const base::Context& ctx, const base::Addr& target,
                                     const std::vector<Resolver>& resolvers,
                                     const Binding& binding) const;
  base::Result<std::vector<HostnameObservation>> DiscoverMDNS(
      const base::Context& ctx, const std::vector<base::Addr>& targets,
      const Binding& binding) const;
};

}  // namespace cv::platdiscovery
