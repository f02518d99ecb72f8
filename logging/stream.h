// Live log streams: a local client watches the records as they are logged, each stream with its
// own level filter. Delivery happens on the logging thread and never waits: a record that finds
// a stream's queue full is counted as lost, and the stream later receives a loss marker with the
// count before its next record. A stream that asks for more detail than the log files get (a
// default level or per-name levels) makes the loggers emit those records for it alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"
#include "logging/level.h"

namespace cv::logging {

// One record as a stream receives it, or a loss marker (dropped above 0, every other field zero).
struct Record {
  base::Time time;  // UTC
  Level level;
  std::string logger;
  std::string instance;
  std::string message;  // key/value fields are not carried
  std::uint64_t dropped = 0;
  std::string
      subject;  // the OS user of the logger (Logger::WithSubject); empty for the agent's own

  bool IsDropped() const { return dropped > 0; }
};

// Adds a stream. buffer_size below 1 means 32. Without stream levels the stream gets what the
// log files get; with them, a record of a logger name with a per-name level passes that level,
// any other record the default level when given, else what the log files get. Per-name levels
// for the empty name are dropped.
//
// With only_subject, the stream takes only records of loggers bound to that subject (and
// counts no others as lost).
//
// The cancel function removes the stream; calling it again does nothing. The stream is also
// removed when ctx ends. The queue is never closed: the consumer stops reading on its own.
std::pair<base::ChanPtr<Record>, base::CancelFunc> SubscribeWithOptions(
    const base::Context& ctx, int buffer_size, std::optional<Level> default_level,
    const std::map<std::string, Level>& levels,
    const std::optional<std::string>& only_subject = std::nullopt);

}  // namespace cv::logging
