// For this library's tests: a temporary folder and a console file that InitLogger writes to, and
// helpers to read the lines back without their time column.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/config.h"
#include "logging/test_hooks.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::logging::test {

class LogCapture {
 public:
  LogCapture() {
    console_fd_ = ::open((dir_ / "console").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~LogCapture() {
    // Back to standard error first: a logger left on the closed descriptor would write into
    // whatever file next gets its number.
    InitLogger({});
    ::close(console_fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // InitLogger with the console redirected here, the daemon's widths unless options change them,
  // colours off, and the given options.
  void Init(std::vector<Option> options = {}) const {
    ForceColors(false);
    options.insert(options.begin(),
                   {WithConsoleFd(console_fd_), WithNameWidth(9), WithInstanceWidth(30)});
    InitLogger(options);
  }

  std::string Console() const { return Read("console"); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  testsupport::TempDir temp_{"cv-logging"};
  const std::filesystem::path dir_ = temp_.path();
  int console_fd_ = -1;
};

// The lines of text without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines with their time column and its separator removed; a line without a well-formed time
// column is kept whole, so a comparison shows it.
inline std::vector<std::string> LinesWithoutTime(const std::string& text) {
  // "2006/01/02 15:04:05.000 | ": 9 stands for a digit.
  constexpr std::string_view kShape = "9999/99/99 99:99:99.999 | ";
  auto has_time = [&](const std::string& line) {
    if (line.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == '9' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> lines;
  for (const std::string& line : Lines(text)) {
    lines.push_back(has_time(line) ? line.substr(kShape.size()) : line);
  }
  return lines;
}

}  // namespace cv::logging::test
