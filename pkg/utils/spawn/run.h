// Running an external program and waiting for it: an argument list (no shell), the given or the
// inherited environment, standard input from /dev/null, standard output and error into one pipe
// and no other descriptor. The program leads a process group of its own, which is killed when
// the run's limit passes or its context ends, so a hung program and its children never hold the
// caller for good.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace cv::spawn {

struct Command {
  std::string path;  // absolute, as LookPath gives it
  std::vector<std::string> args{};
  // "NAME=value" entries, exactly these; nothing: this process's environment.
  std::optional<std::vector<std::string>> environment{};
  base::Duration limit{};  // zero: none
};

// What a run left: up to kKeptOutput bytes of the combined output (the rest is read and
// dropped) and its failure: "exit status 3", "signal: Killed", "PATH: timed out after 2m0s",
// "PATH: " and the context's error, or why the program did not start.
struct ProgramRun {
  std::string output{};
  base::Error error{};
};
inline constexpr std::size_t kKeptOutput = 64 * 1024;

ProgramRun RunProgram(const base::Context& ctx, const Command& command);

// The path and the arguments joined by spaces, for log lines.
std::string CommandLine(const Command& command);

// The output without its trailing line ends, for log lines.
std::string TrimmedOutput(std::string output);

}  // namespace cv::spawn
