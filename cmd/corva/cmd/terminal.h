// Terminal facts of the client's streams: whether a stream is a console, its width, and the
// colour switch every view reads.
#pragma once

#include <cstddef>
#include <string_view>

#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/writer.h"

namespace cv::corva {

// The file is open and is a terminal.
bool IsTerminalFile(int fd);
// The writer is an operating-system file that is a terminal.
bool IsTerminalWriter(const Writer& writer);
// The command's input and its error output are both terminals (before any prompt).
bool IsInteractiveCommand(const Invocation& inv);

// Colours on exactly when the command's output is a terminal and the environment allows them
// (NO_COLOR empty, TERM not "dumb"). Never fails.
void PrepareOutput(const Invocation& inv);

// The column count of the writer's terminal, asked on every call; 80 when it is none.
std::size_t TerminalWidth(const Writer& writer);

// The columns text takes on a terminal: East Asian wide characters two, combining marks none;
// invalid bytes one each. Colour codes are not counted.
std::size_t DisplayWidth(std::string_view text);

}  // namespace cv::corva
