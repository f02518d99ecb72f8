// A program running in the background for a lab test (a test server, a lab node), usually inside
// a namespace through `ip netns exec`. Every line it writes to standard output or standard error
// is collected; the test sends lines to its standard input, waits for lines and ends it.
//
//   auto relay = lab::Process::Start({"ip", "netns", "exec", ns, "python3", "relay.py", ...});
//   (*relay)->AwaitLine("relay listening on");
//
// The destructor closes its input, asks it to end (SIGTERM) and kills it if it stays.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace cv::lab {

class Process {
 public:
  // Starts argv[0] (looked up in PATH) with argv.
  static base::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Writes one line to its standard input.
  base::Error Send(std::string_view line);
  // The first line from index `from` on (lines count from 0) that matches, and its index; an
  // error when the program ended or none came within limit (a bound against hanging, not a
  // measured time).
  base::Result<std::pair<std::string, std::size_t>> AwaitLine(
      const std::function<bool(std::string_view)>& match, std::size_t from = 0,
      std::chrono::seconds limit = std::chrono::seconds(120));
  // The first line from index `from` on that contains text.
  base::Result<std::pair<std::string, std::size_t>> AwaitLine(std::string_view text,
                                                              std::size_t from = 0);
  std::vector<std::string> Lines() const;
  std::size_t LineCount() const;
  // How many lines from index `from` on contain text.
  std::size_t CountLines(std::string_view text, std::size_t from = 0) const;
  // Everything it wrote so far, for failure messages.
  std::string Output() const;
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  void ReadLines();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace cv::lab
