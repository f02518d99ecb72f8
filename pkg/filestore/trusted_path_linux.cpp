#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"
#include "pkg/filestore/path_error.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/trusted_path.h"

namespace cv::filestore {
namespace {

// The resolved form of the deepest existing ancestor of path (path itself when it exists) and
// whether that was path itself.
struct ResolvedPrefix {
  std::string path;
  bool whole = false;
};

base::Result<ResolvedPrefix> ResolveExistingPrefix(const std::string& path) {
  std::string candidate = CleanPath(path);
  bool whole = true;
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(candidate.c_str(), resolved) != nullptr) {
      return ResolvedPrefix{.path = resolved, .whole = whole};
    }
    if (errno != ENOENT) return NewPathError("resolve", candidate, errno);
    std::string parent = ParentDir(candidate);
    if (parent == candidate) return NewPathError("resolve", path, ENOENT);
    candidate = std::move(parent);
    whole = false;
  }
}

base::Error CheckElement(const std::string& element, bool is_ancestor) {
  struct stat st;
  if (::stat(element.c_str(), &st) != 0) return NewPathError("stat", element, errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Errorf("{}: owned by uid {}", element, st.st_uid);
  }
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(is_ancestor && sticky_folder)) {
    return base::Errorf("{}: writable by group or others", element);
  }
  return {};
}

}  // namespace

base::Error CheckTrustedPath(const std::string& path) {
  CV_ASSIGN_OR_RETURN(ResolvedPrefix prefix, ResolveExistingPrefix(path));
  // Walk "/", "/a", "/a/b", ... down to the resolved prefix.
  std::string element = "/";
  std::string_view rest = std::string_view(prefix.path).substr(1);
  for (;;) {
    const bool last = rest.empty();
    CV_RETURN_IF_ERROR(CheckElement(element, !(last && prefix.whole)));
    if (last) return {};
    const std::size_t slash = rest.find('/');
    element = JoinPath({element, rest.substr(0, slash)});
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
}

}  // namespace cv::filestore
