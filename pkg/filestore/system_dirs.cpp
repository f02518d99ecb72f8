#include "pkg/filestore/system_dirs.h"

#include <algorithm>

#include "pkg/filestore/files.h"
#include "pkg/filestore/path_error.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/platform.h"

namespace cv::filestore {
namespace {

constexpr std::string_view kProductDir = "Corvanet";
constexpr std::string_view kLocalProductDir = ".Corvanet";

enum class FolderKind { kConfig, kState, kRun };

// A folder candidate: relative below base, so that only the folders the agent owns are vetted.
struct Candidate {
  std::string base;
  std::string relative;

  std::string Path() const { return JoinPath({base, relative}); }
};

std::vector<Candidate> Candidates(FolderKind kind) {
  const std::string_view sub = kind == FolderKind::kState ? "state"
                               : kind == FolderKind::kRun ? "run"
                                                          : "";
  const FolderBases bases = CurrentFolderBases();
  std::vector<Candidate> candidates;
  if (!bases.program_data.empty()) {
    candidates.push_back({bases.program_data, JoinPath({kProductDir, sub})});
  }
  const std::string& user_base = kind == FolderKind::kConfig ? bases.user_config : bases.user_cache;
  if (!user_base.empty()) {
    candidates.push_back({user_base, JoinPath({kProductDir, "system", sub})});
  }
  candidates.push_back({".", JoinPath({kLocalProductDir, sub})});
  candidates.push_back({bases.temp, JoinPath({kProductDir, sub})});
  return candidates;
}

std::string SelectDir(FolderKind kind) {
  for (const Candidate& candidate : Candidates(kind)) {
    if (!MakeTrustedCandidate(candidate.base, candidate.relative)) continue;
    std::string path = candidate.Path();
    if (ProbeWritable(path)) return path;
  }
  return "";
}

std::vector<std::string> SearchDirs(FolderKind kind) {
  std::vector<std::string> dirs;
  for (const Candidate& candidate : Candidates(kind)) {
    std::string path = candidate.Path();
    if (path.empty() || std::find(dirs.begin(), dirs.end(), path) != dirs.end()) continue;
    dirs.push_back(std::move(path));
  }
  return dirs;
}

}  // namespace

std::string OsSystemConfigDir() { return SelectDir(FolderKind::kConfig); }
std::string OsSystemStateDir() { return SelectDir(FolderKind::kState); }
std::string OsSystemRunDir() { return SelectDir(FolderKind::kRun); }

std::vector<std::string> OsSystemConfigSearchDirs() { return SearchDirs(FolderKind::kConfig); }
std::vector<std::string> OsSystemStateSearchDirs() { return SearchDirs(FolderKind::kState); }
std::vector<std::string> OsSystemRunSearchDirs() { return SearchDirs(FolderKind::kRun); }

std::string FindSystemConfigFile(std::string_view name) {
  if (name.empty()) return "";
  for (const std::string& dir : OsSystemConfigSearchDirs()) {
    std::string path = JoinPath({dir, name});
    if (FileExists(path)) return path;
  }
  return "";
}

base::Result<SystemConfigFile> ReadSystemConfigFile(std::string_view name) {
  std::string path = FindSystemConfigFile(name);
  if (path.empty()) return ErrNotExist;
  CV_ASSIGN_OR_RETURN(std::string content, ReadFile(path));
  return SystemConfigFile{.content = std::move(content), .path = std::move(path)};
}

}  // namespace cv::filestore
