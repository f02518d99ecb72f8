// The engine's logging hook: two formatting functions, Verbosef for the engine's chatter and
// Errorf for failures. The embedding program supplies where the lines go (the tunnel component
// writes them to its "WG" logger at trace and error level); an unset function discards its
// arguments without formatting them, and so does one whose enabled test refuses the line at the
// time. Safe to call from any thread when the sinks and tests are.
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
  // Whether the sink would keep a line now (its logger's level can change at any time).
  using Enabled = std::function<bool()>;

  LogFunction() = default;  // discards every line
  explicit LogFunction(Sink sink, Enabled enabled = {})
      : sink_(std::move(sink)), enabled_(std::move(enabled)) {}

  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    if (sink_ && (!enabled_ || enabled_())) sink_(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Sink sink_;
  Enabled enabled_;
};

struct Logger {
  LogFunction Verbosef;
  LogFunction Errorf;
};

// A logger to standard output: level above 1 enables Verbosef, above 0 Errorf; each line reads
// "DEBUG: " or "ERROR: ", then prefix, then the local date and time ("2006/01/02 15:04:05 ").
Logger NewLogger(int level, std::string prefix);

}  // namespace cv::wireguard::device
