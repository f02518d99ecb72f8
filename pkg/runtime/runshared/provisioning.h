// Provisioning of a runtime's identity files ("manifest.yaml", "identity-private.key",
// "identity-public.key", "node.key", "node.cert") from the controller's auto-setup archive when
// any of them is missing. The archive is downloaded over HTTPS, read whole and checked before
// anything is written; then only the missing files are written, so a file that exists is never
// replaced. Runs on the caller's thread (the download itself on the process executor).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/filestore/paths.h"

namespace cv::runshared {

// Bounds of one provisioning run; beyond them it fails and writes nothing.
struct ProvisioningLimits {
  std::size_t max_body = 4 << 20;                     // bytes of the response body
  std::size_t max_entry = 1 << 20;                    // bytes of one archive entry
  std::size_t max_decompressed = 64 << 20;            // bytes of the whole decompressed archive
  base::Duration overall = std::chrono::seconds(60);  // the download, redirects included
};

// True unless all five identity files exist as files.
bool RequiresProvisioning(const filestore::RuntimePaths& paths);

// When RequiresProvisioning: downloads "https://<controller>/api/v1/auto-setup/products/
// <product_id>/install.tar.gz" and writes the missing files. Logs on log (the runtime's logger
// "Setup"); a failure is logged and returned as "provisioning runtime files: %w".
base::Error ProvisionRuntimeFilesIfNeeded(const logging::Logger& log, std::string_view controller,
                                          std::string_view product_id,
                                          const filestore::RuntimePaths& paths,
                                          const ProvisioningLimits& limits);

// The parts of a run, each in its own file.

// The body of a GET of url (https only, at most 10 redirects, the server verified against the
// default trust roots). Failures: "download install archive: %w", or with the status text.
base::Result<std::string> DownloadInstallArchive(const std::string& url,
                                                 const ProvisioningLimits& limits);

// The five identity files in a gzip-compressed tar body, by file name. Only regular files under
// "state/" are read (by the last element of their name); links, names with a ".." element and
// other names are skipped. Failures: "decompress install archive: %w", "read archive stream:
// %w", "read archive file %q: %w".
base::Result<std::map<std::string, std::string>> ReadInstallArchive(
    std::string_view body, const ProvisioningLimits& limits);

}  // namespace cv::runshared
