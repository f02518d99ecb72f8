// The optional status-display hook: a program "cv-state-indication.sh" that a machine may put on
// the search path (to drive a status light, say). It runs with no arguments, with exactly the
// environment CV_RUNTIME_STATUS and CV_RUNTIME_STATUS_ERR (spawn::RunProgram); it is looked up with
// spawn::LookPath, so another local user cannot have the daemon run a program of theirs. Used by
// one thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"

namespace cv::profiles {

inline constexpr std::string_view kStatusDisplayProgram = "cv-state-indication.sh";

class StatusDisplay {
 public:
  explicit StatusDisplay(logging::Logger log) : log_(std::move(log)) {}

  // Logs the state at debug level and runs the program found on search_path (a PATH value),
  // waiting for it to end. A failure is logged with the program's output; a refused program is
  // logged once per path and not run.
  void Show(std::string_view search_path, std::string_view status, std::string_view error);

 private:
  // The program to run; empty when there is none or it is refused.
  std::string FindProgram(std::string_view search_path);

  logging::Logger log_;
  std::set<std::string> refused_;
};

}  // namespace cv::profiles
