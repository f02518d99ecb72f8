// The engine's logging hook: two formatting functions, Verbosef for the engine's chatter and
// Errorf for failures. The embedding program supplies where the lines go (the tunnel component
// writes them to its "WG" logger at trace and error level); an unset function discards its
// arguments without formatting them. Safe to call from any thread when the sinks are.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace cv::wireguard::device {

class LogFunction {
 public:
  using Sink = std::function<void(std::string_view line)>;

  LogFunction() = default;  // discards every line
  explicit LogFunction(Sink sink) : sink_(std::move(sink)) {}

  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    if (sink_) sink_(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Sink sink_;
};

struct Logger {
  LogFunction Verbosef;
  LogFunction Errorf;
};

// A logger to standard output: level above 1 enables Verbosef, above 0 Errorf; each line reads
// "DEBUG: " or "ERROR: ", then prefix, then the local date and time ("2006/01/02 15:04:05 ").
Logger NewLogger(int level, std::string prefix);

}  // namespace cv::wireguard::device
