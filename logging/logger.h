// Logger: what every part of the agent logs through. A Logger is a cheap copyable handle bound to
// a logger name, an optional instance text and the outputs installed when it was made (see
// logging/config.h). Every operation may be called from any thread; each first runs the
// per-call test (one atomic load of the name's level and, only below it, one look at what the
// live streams want) and formats nothing when the record goes nowhere.
//
// Messages: plain variants (Info) concatenate their arguments, with a blank between two adjacent
// ones when neither is a text; formatted variants (Infof) take fmt format strings; line variants
// (Infoln) join with blanks; key/value variants (Infow) take a message and alternating keys and
// values, written as a JSON object after the message. Arguments are anything fmt formats.
// Dumps of objects (LogObject, LogWithObject, LogfWithObject) need logging/dump.h.
//
// Panic-level records throw LoggedPanic after they are written; fatal-level records end the
// process with exit code 1. Neither does anything when the record does not pass the test.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logging/level.h"

namespace cv::logging {

// Thrown by a panic-level record once it is written.
class LoggedPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

class LoggerCore;

// The lowest level any live stream asks for (fatal when none): the per-call test's second look.
inline std::atomic<std::int32_t> stream_min_level{kFatalLevel.Get()};
bool StreamWants(const LoggerCore& core, Level level);

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
template <class T>
inline constexpr bool kIsJsonBytes =
    kIsText<T> || std::is_convertible_v<const T&, std::span<const std::uint8_t>>;
template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class T>
void AppendValue(fmt::memory_buffer& out, const T& value) {
  if constexpr (kIsText<T>) {
    const std::string_view text(value);
    out.append(text.data(), text.data() + text.size());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// Go's Sprint: a blank between two adjacent arguments when neither is a text.
template <class... Args>
std::string SprintMessage(const Args&... args) {
  fmt::memory_buffer out;
  [[maybe_unused]] bool previous_is_text = true;
  (
      [&] {
        if (!previous_is_text && !kIsText<Args>) out.push_back(' ');
        AppendValue(out, args);
        previous_is_text = kIsText<Args>;
      }(),
      ...);
  return fmt::to_string(out);
}

// Go's Sprintln without the line end: a blank between all arguments.
template <class... Args>
std::string SprintlnMessage(const Args&... args) {
  fmt::memory_buffer out;
  [[maybe_unused]] bool first = true;
  (
      [&] {
        if (!first) out.push_back(' ');
        AppendValue(out, args);
        first = false;
      }(),
      ...);
  return fmt::to_string(out);
}

std::string JsonQuote(std::string_view text);
// Seconds with fraction, the JSON form of a duration field: 1.5 for 1500ms.
std::string SecondsText(std::chrono::nanoseconds duration);
std::string TimeFieldText(std::chrono::system_clock::time_point time);

// The JSON text of a key/value field's value.
template <class T>
std::string FieldJson(const T& value) {
  if constexpr (kIsText<T>) {
    return JsonQuote(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return JsonQuote(std::string_view(&value, 1));
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    const std::string text = fmt::to_string(value);
    return std::isfinite(value) ? text : JsonQuote(text);
  } else if constexpr (IsDuration<T>::value) {
    return SecondsText(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    return JsonQuote(TimeFieldText(value));
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return JsonQuote(TimeFieldText(value.ToTimePoint()));
  } else {
    return JsonQuote(fmt::format("{}", value));  // errors and everything else by their text
  }
}

struct Field {
  std::string key;
  std::string json;
};

struct FieldList {
  std::vector<Field> fields;
  bool dangling_key = false;   // an odd number of arguments
  bool non_text_keys = false;  // a pair whose key is not a text
};

inline void CollectFields(FieldList&) {}

template <class Key>
void CollectFields(FieldList& list, const Key&) {
  list.dangling_key = true;
}

template <class Key, class Value, class... Rest>
void CollectFields(FieldList& list, const Key& key, const Value& value, const Rest&... rest) {
  if constexpr (kIsText<Key>) {
    list.fields.push_back({std::string(std::string_view(key)), FieldJson(value)});
  } else {
    list.non_text_keys = true;
  }
  CollectFields(list, rest...);
}

// Dumps of JSON text: re-indented under the message column, or "<invalid json: %v> %s".
std::string IndentJsonMessage(std::string_view bytes);
inline std::string IndentJsonMessage(std::span<const std::uint8_t> bytes) {
  return IndentJsonMessage(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// "message dump", or only one of them when the other is empty.
std::string JoinDump(std::string_view message, std::string_view dump);

// Found by ADL once logging/dump.h is included; the tag keeps the lookup in this namespace.
struct DumpTag {};

template <class T>
using AsText = std::string;
template <class T>
using AsJsonArg = std::conditional_t<kIsJsonBytes<T>, std::string, T>;

// The format string type for Args whose last argument is replaced by Map<Last>.
template <template <class> class Map, class Seq, class... Args>
struct FormatWithLastImpl;
template <template <class> class Map, std::size_t... I, class... Args>
struct FormatWithLastImpl<Map, std::index_sequence<I...>, Args...> {
  using Tuple = std::tuple<Args...>;
  using type = fmt::format_string<std::tuple_element_t<I, Tuple>...,
                                  Map<std::tuple_element_t<sizeof...(Args) - 1, Tuple>>>;
};
template <template <class> class Map>
struct FormatWithLastImpl<Map, std::index_sequence<>> {
  using type = fmt::format_string<>;
};
template <template <class> class Map, class... Args>
using FormatWithLast = typename FormatWithLastImpl<
    Map, std::make_index_sequence<sizeof...(Args) == 0 ? 0 : sizeof...(Args) - 1>, Args...>::type;

// The format filled with all but the last argument of args, and then last.
template <class Last, class Tuple, std::size_t... I>
std::string FormatWithLastReplaced(fmt::string_view format, const Tuple& args, const Last& last,
                                   std::index_sequence<I...>) {
  return fmt::vformat(format, fmt::make_format_args(std::get<I>(args)..., last));
}

}  // namespace detail

class Logger {
 public:
  // Writes nothing, like NoLogger().
  Logger() = default;

  // The 36 level operations: Silly, Sillyf, Sillyln, Sillyw ... Fatal, Fatalf, Fatalln, Fatalw.
#define CV_LOGGING_LEVEL_OPERATIONS(Name, level)                                 \
  template <class... Args>                                                       \
  void Name(const Args&... args) const {                                         \
    Log(level, args...);                                                         \
  }                                                                              \
  template <class... Args>                                                       \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) const {       \
    Logf(level, format, std::forward<Args>(args)...);                            \
  }                                                                              \
  template <class... Args>                                                       \
  void Name##ln(const Args&... args) const {                                     \
    Logln(level, args...);                                                       \
  }                                                                              \
  template <class... Args>                                                       \
  void Name##w(std::string_view message, const Args&... keys_and_values) const { \
    Logw(level, message, keys_and_values...);                                    \
  }
  CV_LOGGING_LEVEL_OPERATIONS(Silly, kSillyLevel)
  CV_LOGGING_LEVEL_OPERATIONS(Trace, kTraceLevel)
  CV_LOGGING_LEVEL_OPERATIONS(Debug, kDebugLevel)
  CV_LOGGING_LEVEL_OPERATIONS(Info, kInfoLevel)
  CV_LOGGING_LEVEL_OPERATIONS(Warn, kWarnLevel)
  CV_LOGGING_LEVEL_OPERATIONS(Error, kErrorLevel)
  CV_LOGGING_LEVEL_OPERATIONS(DPanic, kDPanicLevel)
  CV_LOGGING_LEVEL_OPERATIONS(Panic, kPanicLevel)
  CV_LOGGING_LEVEL_OPERATIONS(Fatal, kFatalLevel)
#undef CV_LOGGING_LEVEL_OPERATIONS

  template <class... Args>
  void Log(Level level, const Args&... args) const {
    if (Passes(level)) Write(level, detail::SprintMessage(args...));
  }
  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (Passes(level)) Write(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Logln(Level level, const Args&... args) const {
    if (Passes(level)) Write(level, detail::SprintlnMessage(args...));
  }
  template <class... Args>
  void Logw(Level level, std::string_view message, const Args&... keys_and_values) const {
    if (!Passes(level)) return;
    detail::FieldList fields;
    detail::CollectFields(fields, keys_and_values...);
    WriteWithFields(level, message, fields);
  }

  // value as indented JSON (a type with to_json; needs logging/dump.h).
  template <class T>
  void LogObject(Level level, const T& value) const {
    if (Passes(level)) Write(level, DumpValue(detail::DumpTag{}, value));
  }
  template <class T>
  void LogWithObject(Level level, std::string_view message, const T& value) const {
    if (Passes(level)) Write(level, detail::JoinDump(message, DumpValue(detail::DumpTag{}, value)));
  }
  // The last argument is replaced by its dump, then the format is filled.
  template <class... Args>
  void LogfWithObject(Level level, detail::FormatWithLast<detail::AsText, Args...> format,
                      const Args&... args) const {
    if (!Passes(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Write(level, fmt::format(format));
    } else {
      const auto all = std::forward_as_tuple(args...);
      const std::string dump = DumpValue(detail::DumpTag{}, std::get<sizeof...(Args) - 1>(all));
      Write(level, detail::FormatWithLastReplaced(format, all, dump,
                                                  std::make_index_sequence<sizeof...(Args) - 1>()));
    }
  }

  // JSON text re-indented; empty bytes give an empty message.
  void LogJson(Level level, std::string_view bytes) const {
    if (Passes(level)) Write(level, detail::IndentJsonMessage(bytes));
  }
  void LogJson(Level level, std::span<const std::uint8_t> bytes) const {
    if (Passes(level)) Write(level, detail::IndentJsonMessage(bytes));
  }
  void LogWithJson(Level level, std::string_view message, std::string_view bytes) const {
    if (Passes(level)) Write(level, detail::JoinDump(message, detail::IndentJsonMessage(bytes)));
  }
  // When the last argument is JSON bytes or text it is replaced by its re-indented form.
  template <class... Args>
  void LogfWithJson(Level level, detail::FormatWithLast<detail::AsJsonArg, Args...> format,
                    const Args&... args) const {
    if (!Passes(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Write(level, fmt::format(format));
    } else {
      const auto all = std::forward_as_tuple(args...);
      const auto& last = std::get<sizeof...(Args) - 1>(all);
      constexpr auto kFirst = std::make_index_sequence<sizeof...(Args) - 1>();
      if constexpr (detail::kIsJsonBytes<std::decay_t<decltype(last)>>) {
        Write(level,
              detail::FormatWithLastReplaced(format, all, detail::IndentJsonMessage(last), kFirst));
      } else {
        Write(level, detail::FormatWithLastReplaced(format, all, last, kFirst));
      }
    }
  }

  // The same logger whose records carry subject to the live streams (the OS user of a
  // profile's runtime in multi-user mode); its lines are unchanged.
  Logger WithSubject(std::string subject) const;

  // The lowest level this logger emits somewhere: its name's level, or lower when a live stream
  // asks for more. Info for a logger that writes nothing.
  Level CurrLevel() const;
  // The per-call test: a record of this level goes to some output or stream. Cheaper than
  // CurrLevel for a caller that only needs to know whether to build a line.
  bool Passes(Level level) const {
    if (level_ == nullptr) return false;
    if (level.Get() >= level_->load(std::memory_order_relaxed)) return true;
    return level.Get() >= detail::stream_min_level.load(std::memory_order_relaxed) &&
           detail::StreamWants(*core_, level);
  }
  // Flushes the log files to disk.
  base::Error Sync() const;

 private:
  friend Logger NewInstanceLogger(std::string_view name, std::string_view instance);

  Logger(std::shared_ptr<const detail::LoggerCore> core, const std::atomic<std::int32_t>* level)
      : core_(std::move(core)), level_(level) {}

  // Hands a record that passed the test to the chain; then panics or exits for those levels.
  void Write(Level level, std::string_view message, std::string_view fields = {}) const;
  void WriteWithFields(Level level, std::string_view message,
                       const detail::FieldList& fields) const;

  std::shared_ptr<const detail::LoggerCore> core_;
  const std::atomic<std::int32_t>* level_ = nullptr;  // the name's effective level, in core_
};

// A logger of name whose lines carry instance in the instance column (a profile's runtime name,
// a peer's name, a connection's address).
Logger NewInstanceLogger(std::string_view name, std::string_view instance);
inline Logger NewLogger(std::string_view name) { return NewInstanceLogger(name, ""); }
// The logger that does nothing; for objects that were given no logger.
inline Logger NoLogger() { return Logger(); }

}  // namespace cv::logging
