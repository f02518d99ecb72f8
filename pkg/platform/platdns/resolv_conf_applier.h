// The DNS applier of Linux hosts: resolv.conf. Adding an entry keeps the host's file in a
// backup and writes a file that names the entry's server first and keeps the host's servers,
// search domains and options after it; removing the entry, or recovering at the next start after
// a crash, puts the host's file back unless the host has replaced ours meanwhile. While the
// entry is applied, the entries read are the host's own (from the backup), so the agent never
// forwards to itself.
#pragma once

#include <memory>
#include <string>

#include "pkg/platform/platdns/applier.h"
#include "pkg/platform/platdns/manager.h"

namespace cv::platdns {

struct ResolvConfOptions {
  std::string path = "/etc/resolv.conf";
  // Empty: path + ".corvanet-backup".
  std::string backup_path;
};

std::unique_ptr<DNSApplier> NewResolvConfApplier(ResolvConfOptions options);

// NewManager over the resolv.conf applier (no-op when the host has no resolv.conf).
std::shared_ptr<Manager> NewManagerLinux(ResolvConfOptions options = {});

}  // namespace cv::platdns
