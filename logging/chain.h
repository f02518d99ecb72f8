// The output chain that InitLogger installs: line outputs (console, log file, error file), each
// behind the per-name filter, and the stream output that hands records to the live streams.
// A chain is immutable once built; loggers keep the chain that was installed when they were made.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "logging/level.h"

namespace cv::logging::detail {

// One record on its way through the chain.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view name;
  std::string_view instance;
  Level name_level;  // the effective level of the logger name, for the per-name filters
  std::string_view message;
  std::string_view fields;   // JSON object text, empty when the record has none
  std::string_view subject;  // the OS user the record concerns (live streams only); may be empty
};

// Writes lines to a file descriptor: records of at least min_level that pass the per-name
// filter.
class LineOutput {
 public:
  // owned: the descriptor is closed with the output and synced by Sync.
  LineOutput(int fd, bool owned, std::string path, Level min_level);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  bool Takes(const Entry& entry) const {
    return entry.level >= entry.name_level && entry.level >= min_level_;
  }
  base::Error WriteLine(std::string_view line) const;
  base::Error Sync() const;

 private:
  const int fd_;
  const bool owned_;
  const std::string path_;
  const Level min_level_;
  mutable base::Mutex mu_;  // keeps a line whole when write() takes it in parts
};

class Chain {
 public:
  // report_fd: where setup and write errors are reported (standard error in production).
  Chain(std::vector<std::unique_ptr<LineOutput>> outputs, int report_fd);

  // Whether some line output takes the entry (so its name column is needed).
  bool AnyLineTakes(const Entry& entry) const;
  // Writes the entry to every output that takes it; name_column is used only for lines.
  void Write(const Entry& entry, std::string_view name_column) const;
  base::Error Sync() const;

 private:
  std::vector<std::unique_ptr<LineOutput>> outputs_;
  int report_fd_;
};

// A file output for path: its folder is created (mode 0700) when missing and the file opened
// for appending (created with mode 0600). Failures are reported on report_fd as
// "logging: <error>" and give nullptr.
std::unique_ptr<LineOutput> OpenFileOutput(const std::string& path, Level min_level, int report_fd);

// Writes "logging: <err>" and a line feed to fd.
void ReportSetupError(int fd, const base::Error& err);

std::shared_ptr<const Chain> InstalledChain();
void InstallChain(std::shared_ptr<const Chain> chain);

// The stream output (logging/stream.cpp): offers the entry to every live stream.
void DeliverToStreams(const Entry& entry);
// The level the live streams want for a logger name, if any.
std::optional<Level> StreamLevelFor(std::string_view name);

}  // namespace cv::logging::detail
