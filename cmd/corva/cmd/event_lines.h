// Reading the agent's server-sent event streams: lines of any length up to a limit, and the
// event protocol (":" comments, "event:", "data:", a blank line ends an event).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace cv::corva {

// A line longer than this ends the stream: a peer sending endless data cannot exhaust memory.
inline constexpr std::size_t kMaxEventLine = std::size_t{16} << 20;

// "event line exceeds 16 MiB".
extern const base::Error ErrEventLineTooLong;

// Splits a byte source into lines, reading 4096 bytes at a time.
class LineReader {
 public:
  // Reads up to buffer.size() bytes; 0 at the end.
  using ReadFn = std::function<base::Result<std::size_t>(std::span<char>)>;

  explicit LineReader(ReadFn read, std::size_t max_line = kMaxEventLine);

  // The next line without its trailing carriage returns and line feeds; nullopt at the end (a
  // last line without line feed is still returned). A read error is returned as it is.
  base::Result<std::optional<std::string>> Next();

 private:
  ReadFn read_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

struct EventRules {
  // Dispatch only events with a non-blank type and a data line (the status view); otherwise
  // any event with a type or a data line.
  bool need_type_and_data = false;
  // At the end of the stream, dispatch the pending event and return base::ErrEOF; otherwise
  // return success and drop it.
  bool eof_is_error = true;
};

// Called with the event type and its data lines.
using EventHandler =
    std::function<base::Error(const std::string& type, const std::vector<std::string>& data)>;

// Reads events until the end, an error, or the end of ctx (checked before every line; its error
// is returned, as is a read error that is a cancellation or deadline).
base::Error ConsumeEvents(const base::Context& ctx, LineReader& lines, const EventRules& rules,
                          const EventHandler& handler);

}  // namespace cv::corva
