#include "pkg/utils/spawn/look_path.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "pkg/filestore/trusted_path.h"

namespace cv::spawn {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

const base::Error ErrNotFound = base::Error::New("executable file not found in $PATH");

std::string ProcessSearchPath() {
  const char* path = ::getenv("PATH");
  return path == nullptr ? "" : path;
}

base::Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  std::string_view rest = search_path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const std::string dir = entry.empty() ? "." : std::string(entry);
    const std::string path = dir + "/" + std::string(name);
    if (IsExecutableFile(path)) {
      if (dir.front() != '/') {
        return base::Errorf("{} refused: search path entry {} is not absolute", path,
                            base::Quote(entry));
      }
      if (base::Error refusal = filestore::CheckTrustedPath(path)) {
        return base::Errorf("{} refused: {}", path, refusal);
      }
      return path;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return base::Errorf("exec: {}: {}", base::Quote(name), ErrNotFound);
}

}  // namespace cv::spawn
