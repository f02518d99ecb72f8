#include "pkg/runtime/runshared/provisioning.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/strings.h"
#include "logging/logger.h"
#include "pkg/filestore/files.h"

namespace cv::runshared {
namespace {

struct Target {
  const char* name;
  std::string filestore::RuntimePaths::*path;
};

// In the order they are tested and written.
constexpr std::array<Target, 5> kTargets = {{
    {"manifest.yaml", &filestore::RuntimePaths::manifest_path},
    {"identity-private.key", &filestore::RuntimePaths::identity_private_key_path},
    {"identity-public.key", &filestore::RuntimePaths::identity_public_key_path},
    {"node.key", &filestore::RuntimePaths::node_private_key_path},
    {"node.cert", &filestore::RuntimePaths::node_certificate_path},
}};

base::Error ProvisionRuntimeFiles(std::string_view controller, std::string_view product_id,
                                  const filestore::RuntimePaths& paths,
                                  const ProvisioningLimits& limits) {
  const std::string url = fmt::format("https://{}/api/v1/auto-setup/products/{}/install.tar.gz",
                                      controller, product_id);
  CV_ASSIGN_OR_RETURN(std::string body, DownloadInstallArchive(url, limits));
  CV_ASSIGN_OR_RETURN(auto files, ReadInstallArchive(body, limits));
  for (const Target& target : kTargets) {
    if (!files.contains(target.name)) {
      return base::Errorf("install archive missing required file {}", base::Quote(target.name));
    }
  }
  for (const Target& target : kTargets) {
    const std::string& path = paths.*target.path;
    if (filestore::FileExists(path)) continue;
    if (base::Error err = paths.write_file(path, files.at(target.name))) {
      return base::Errorf("write {}: {}", base::Quote(path), err);
    }
  }
  return {};
}

}  // namespace

bool RequiresProvisioning(const filestore::RuntimePaths& paths) {
  for (const Target& target : kTargets) {
    if (!filestore::FileExists(paths.*target.path)) return true;
  }
  return false;
}

base::Error ProvisionRuntimeFilesIfNeeded(const logging::Logger& log, std::string_view controller,
                                          std::string_view product_id,
                                          const filestore::RuntimePaths& paths,
                                          const ProvisioningLimits& limits) {
  if (!RequiresProvisioning(paths)) return {};
  log.Debug("Provisioning identity...");
  if (base::Error err = ProvisionRuntimeFiles(controller, product_id, paths, limits)) {
    log.Errorf("Provisioning identity failed: {}", err);
    return base::Errorf("provisioning runtime files: {}", err);
  }
  log.Info("Identity provisioned successfully");
  return {};
}

}  // namespace cv::runshared
