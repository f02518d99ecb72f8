#include "pkg/config/candidates.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/strings.h"
#include "pkg/config/endpoints.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/system_dirs.h"
#include "pkg/filestore/trusted_path.h"

namespace cv::config {
namespace {

std::optional<DotEnv> ReadTrustedDotEnv(const std::string& dir) {
  const std::string path = filestore::JoinPath({dir, kDotEnvFileName});
  if (!filestore::FileExists(path) || filestore::CheckTrustedPath(path)) return std::nullopt;
  auto pairs = ReadDotEnvFile(path);
  if (!pairs.ok()) return std::nullopt;
  return std::move(pairs).value();
}

// A known boolean of the file: a non-empty value, trimmed, that reads as one.
std::optional<bool> FileBool(const DotEnv& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  return ParseBoolWord(base::TrimSpace(it->second));
}

}  // namespace

std::optional<DotEnv> ReadCorvadEnv(std::string_view config_dir) {
  const std::string dir = ResolveConfigDirValue(config_dir, "");
  if (!dir.empty()) return ReadTrustedDotEnv(dir);
  for (const std::string& search_dir : filestore::OsSystemConfigSearchDirs()) {
    if (auto env = ReadTrustedDotEnv(search_dir)) return env;
  }
  return std::nullopt;
}

std::optional<std::string> ResolveConfiguredControlSocket(std::string_view config_dir) {
  const std::optional<DotEnv> env = ReadCorvadEnv(config_dir);
  if (!env) return std::nullopt;
  if (auto it = env->find("CV_SOCKET"); it != env->end()) {
    const std::string_view socket = base::TrimSpace(it->second);
    if (!socket.empty()) return std::string(socket);
  }
  const std::optional<bool> multi_user = FileBool(*env, "CV_MULTI_USER");
  const std::optional<bool> ui = FileBool(*env, "CV_UI");
  if (!multi_user && !ui) return std::nullopt;
  if (multi_user.value_or(false) || ui.value_or(false)) return std::string(kDefaultWebEndpoint);
  return DefaultLocalEndpoint();
}

std::vector<std::string> ResolveControlSocketCandidates(std::string_view explicit_endpoint,
                                                        std::string_view config_dir) {
  if (!explicit_endpoint.empty()) return {std::string(explicit_endpoint)};
  std::vector<std::string> candidates;
  const auto add = [&candidates](std::string endpoint) {
    if (std::find(candidates.begin(), candidates.end(), endpoint) == candidates.end()) {
      candidates.push_back(std::move(endpoint));
    }
  };
  if (auto configured = ResolveConfiguredControlSocket(config_dir)) add(std::move(*configured));
  if (const char* socket = std::getenv("CV_SOCKET"); socket != nullptr && *socket != '\0') {
    add(socket);
  }
  add(DefaultLocalEndpoint());
  add(std::string(kDefaultWebEndpoint));
  return candidates;
}

}  // namespace cv::config
