#include "pkg/utils/spawn/logged.h"

#include <utility>

namespace cv::spawn {

ProgramRun RunLogged(const base::Context& ctx, const logging::Logger& log, const Command& command) {
  log.Debugf("# {}", CommandLine(command));
  ProgramRun run = RunProgram(ctx, command);
  if (run.error) log.Debugf("> {}", TrimmedOutput(run.output));
  return run;
}

}  // namespace cv::spawn
