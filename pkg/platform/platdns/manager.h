// The host DNS manager: points the host's name resolution at the agent's DNS service and back,
// reads the servers the host uses on its own, and reports when they change. One instance exists
// per process (platform initialisation); every operation may be called from any thread and
// blocks while the applier works. Watches run on tasks the manager owns.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platdns/applier.h"
#include "pkg/platform/platdns/entry.h"

namespace cv::platdns {

class Manager {
 public:
  virtual ~Manager() = default;

  // "platdns: no DNS applier can set DNS entries" when the applier cannot apply entries.
  virtual base::Error AddDNSEntry(const Entry& entry) = 0;
  virtual bool CanUseCustomDNSPorts() const = 0;
  virtual std::string GetDNSApplierName() const = 0;
  // Empty when the applier cannot read entries.
  virtual base::Result<std::vector<Entry>> GetDNSEntries() = 0;
  virtual base::Result<std::vector<Resolver>> GetDNSResolvers() = 0;
  virtual base::Result<std::vector<std::string>> GetDNSSearchDomains() = 0;
  // Removes what an earlier run may have left behind for address.
  virtual base::Error Recovery(const base::AddrPort& address) = 0;
  // "platdns: no DNS applier can remove DNS entries" when the applier cannot apply entries.
  virtual base::Error RemoveDNSEntry(const base::AddrPort& address) = 0;
  // Calls on_change with the full new list whenever the host's entries change, until ctx ends:
  // through the applier's own watch, else by polling every 5 s, else not at all. on_failure
  // (may be empty) hears of a watch that ended because it failed.
  virtual base::Error WatchDNSChanges(const base::Context& ctx, EntriesCallback on_change,
                                      WatchFailureCallback on_failure) = 0;
};

struct ManagerOptions {
  std::chrono::milliseconds poll_interval{5000};
};

// Uses the first applier that detects, else a no-op applier (with a warning).
std::shared_ptr<Manager> NewManager(std::vector<std::unique_ptr<DNSApplier>> appliers,
                                    ManagerOptions options = {});

}  // namespace cv::platdns
