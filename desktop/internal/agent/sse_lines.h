// Reading an agent event stream: its body as lines (through a 4096-byte buffer, line breaks cut)
// and the lines as events (a name from "event:", data lines from "data:", ":" comments and other
// fields skipped, an empty line ending the event).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/internal/agent/agent_client.h"

namespace cv::agent {

class LineReader {
 public:
  explicit LineReader(StreamReader& body) : body_(body) {}
  // The next line without its trailing "\r" and "\n"; none at the end of the body (a last line
  // without "\n" is dropped); the read error as it came.
  base::Result<std::optional<std::string>> Next();

 private:
  StreamReader& body_;
  std::array<char, 4096> buffer_{};
  std::string pending_;
};

struct StreamEvent {
  std::string name;
  std::string data;  // the data lines joined by "\n"
};

class EventAssembler {
 public:
  // The event that line ends: one with a name (trimmed, not empty) and at least one data line.
  std::optional<StreamEvent> Line(const std::string& line);

 private:
  std::string name_;
  std::vector<std::string> data_;
};

}  // namespace cv::agent
