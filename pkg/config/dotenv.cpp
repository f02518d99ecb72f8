#include "pkg/config/dotenv.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/strings.h"
#include "pkg/filestore/files.h"

namespace cv::config {
namespace {

constexpr std::size_t kMaxDotEnvLine = 64 * 1024;

std::string_view StripOneQuotePair(std::string_view value) {
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

DotEnv ParseDotEnvBytes(std::string_view bytes) {
  DotEnv pairs;
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    std::string_view line = bytes.substr(0, newline);
    bytes = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxDotEnvLine) break;
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, equals));
    if (key.empty()) continue;
    pairs[std::string(key)] =
        std::string(StripOneQuotePair(base::TrimSpace(line.substr(equals + 1))));
  }
  return pairs;
}

base::Result<DotEnv> ReadDotEnvFile(const std::string& path) {
  CV_ASSIGN_OR_RETURN(std::string content, filestore::ReadFile(path));
  return ParseDotEnvBytes(content);
}

base::Error LoadDotEnvFile(const std::string& path) {
  CV_ASSIGN_OR_RETURN(DotEnv pairs, ReadDotEnvFile(path));
  for (const auto& [key, value] : pairs) {
    // overwrite=0 keeps a variable that exists, also an empty one.
    ::setenv(key.c_str(), value.c_str(), 0);
  }
  return {};
}

std::string ResolveConfigDirValue(std::string_view value, std::string_view fallback) {
  if (!value.empty()) return std::string(value);
  const char* env = std::getenv("CV_CONFIG_DIR");
  if (env != nullptr && *env != '\0') return env;
  return std::string(fallback);
}

std::optional<bool> ParseBoolWord(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

}  // namespace cv::config
