#include "pkg/profiles/status_display.h"

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/utils/spawn/look_path.h"
#include "pkg/utils/spawn/run.h"

namespace cv::profiles {

std::string StatusDisplay::FindProgram(std::string_view search_path) {
  base::Result<std::string> path = spawn::LookPath(kStatusDisplayProgram, search_path);
  if (path.ok()) return *path;
  if (!path.error().Is(spawn::ErrNotFound) && refused_.insert(path.error().Message()).second) {
    log_.Warnf("status display script {}", path.error());
  }
  return "";
}

void StatusDisplay::Show(std::string_view search_path, std::string_view status,
                         std::string_view error) {
  log_.Debugf("Runtime status: {}, Runtime error: {}", status, error);
  const std::string program = FindProgram(search_path);
  if (program.empty()) return;
  spawn::ProgramRun run = spawn::RunProgram(
      base::Background(), {.path = program,
                           .environment = {{"CV_RUNTIME_STATUS=" + std::string(status),
                                            "CV_RUNTIME_STATUS_ERR=" + std::string(error)}}});
  if (!run.error) return;
  log_.Debugf("> {}", spawn::TrimmedOutput(std::move(run.output)));
  log_.Errorf("error executing display script: {}", run.error);
}

}  // namespace cv::profiles
