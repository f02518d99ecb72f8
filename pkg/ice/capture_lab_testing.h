// Packet captures for lab tests: tshark inside a namespace, read back field by field.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "tests/lab/netns.h"

namespace cv::ice::testing {

// Sends signal to pid inside ns and waits until that process has exited.
inline base::Error KillAndWait(const lab::Netns& ns, const std::string& pid,
                               const std::string& signal) {
  return ns
      .Exec({"sh", "-c",
             "kill -" + signal + " " + pid + "; while kill -0 " + pid +
                 " 2>/dev/null; do sleep 0.05; done"})
      .error();
}

// tshark writing what it sees on one interface of ns, through a capture filter, to a file that
// is removed with the object.
class Capture {
 public:
  Capture(const lab::Netns& ns, const std::string& interface, const std::string& filter)
      : ns_(ns), file_("/tmp/" + ns.name() + "-" + interface + ".pcapng") {
    auto started = ns_.Exec({"sh", "-c",
                             "tshark -q -i " + interface + " -f '" + filter + "' -w " + file_ +
                                 " >/dev/null 2>&1 & echo $!"});
    if (started.ok()) pid_ = std::string(base::TrimSpace(*started));
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    Stop();
    std::remove(file_.c_str());
  }

  // Waits until the capture runs (its file has a header).
  bool Running() const {
    using namespace std::chrono_literals;
    for (int i = 0; !pid_.empty() && i < 200; ++i) {
      if (ns_.Exec({"test", "-s", file_}).ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until the file holds at least n packets, so that stopping loses none of them.
  bool WaitFor(std::size_t n) const {
    using namespace std::chrono_literals;
    for (int i = 0; i < 200; ++i) {
      auto count = ns_.Exec({"sh", "-c", "tshark -r " + file_ + " 2>/dev/null | wc -l"});
      if (count.ok() && std::stoul(std::string(base::TrimSpace(*count))) >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Stops the capture; one line per packet that matches display_filter, its fields separated
  // by tabs, the occurrences of a repeated field by commas.
  std::vector<std::string> Packets(const std::string& display_filter,
                                   const std::vector<std::string>& fields) {
    Stop();
    std::vector<std::string> argv{"tshark", "-r",     file_, "-Y",          display_filter,
                                  "-T",     "fields", "-E",  "occurrence=a"};
    for (const auto& f : fields) {
      argv.push_back("-e");
      argv.push_back(f);
    }
    std::vector<std::string> lines;
    auto out = ns_.Exec(argv);
    if (!out.ok()) return lines;
    std::istringstream in(*out);
    for (std::string s; std::getline(in, s);) {
      if (!s.empty()) lines.push_back(s);
    }
    return lines;
  }

 private:
  void Stop() {
    if (pid_.empty()) return;
    KillAndWait(ns_, pid_, "INT").IgnoreError();  // a capture that did not stop reads short
    pid_.clear();
  }

  const lab::Netns& ns_;
  std::string file_;
  std::string pid_;
};

}  // namespace cv::ice::testing
