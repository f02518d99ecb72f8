// A DNS applier: the piece that really changes the host's name resolution. The manager
// (manager.h) picks one at construction and forwards to it; appliers may run external programs
// concurrently, so each guards its own state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/platform/platdns/entry.h"

namespace cv::platdns {

enum class Capability {
  kApplyEntries = 0,  // AddDNSEntry, RemoveDNSEntry
  kCustomPorts = 1,   // CanUseCustomDNSPorts
  kReadEntries = 2,   // GetDNSEntries, GetDNSResolvers, polling for changes
  kWatchChanges = 3,  // the applier's own change watch
};

// Called on a watch's task with the full new list of entries.
using EntriesCallback = std::function<void(const std::vector<Entry>&)>;
// Called once on a watch's task when the watch ends because it failed (not when its context
// ends); may be empty.
using WatchFailureCallback = std::function<void(const base::Error&)>;

class DNSApplier {
 public:
  virtual ~DNSApplier() = default;

  virtual base::Error AddDNSEntry(const Entry& entry) = 0;
  virtual bool Detect() = 0;
  virtual base::Result<std::vector<Entry>> GetDNSEntries() = 0;
  virtual bool HasCapability(Capability capability) const = 0;
  virtual std::string Name() const = 0;
  virtual base::Error Recover(const Entry& entry) = 0;
  virtual base::Error RemoveDNSEntry(const Entry& entry) = 0;
  // Starts a watch that lives until ctx ends (or it fails); set-up errors are returned.
  virtual base::Error WatchDNSChanges(const base::Context& ctx, EntriesCallback on_change,
                                      WatchFailureCallback on_failure) = 0;
};

// Optional: an applier that reads whole resolvers itself.
class DNSResolversApplier {
 public:
  virtual ~DNSResolversApplier() = default;
  virtual base::Result<std::vector<Resolver>> GetDNSResolvers() = 0;
};

// Optional: an applier that knows the host's search domains.
class DNSSearchDomainsApplier {
 public:
  virtual ~DNSSearchDomainsApplier() = default;
  virtual base::Result<std::vector<std::string>> GetDNSSearchDomains() = 0;
};

}  // namespace cv::platdns
