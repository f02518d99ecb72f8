#include "cmd/corva/cmd/logs.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "base/io_errors.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/event_lines.h"
#include "cmd/corva/cmd/events.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/sanitize.h"
#include "cmd/corva/cmd/usage_error.h"
#include "cmd/corva/cmd/watch.h"
#include "logging/level.h"
#include "pkg/system/system.h"

namespace cv::corva {
namespace {

constexpr std::size_t kInstanceWidth = 30;

base::Result<std::string> NormalizeLogLevel(std::string_view text) {
  auto level = logging::ParseLevel(text);
  if (!level.ok()) return NewUsageError("invalid log level {}", base::Quote(text));
  return level->String();
}

bool IsDefault(std::string_view text) { return base::EqualFold(text, "default"); }

base::Result<std::string> NormalizeLogsStreamLevelText(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || IsDefault(trimmed)) {
    return NewUsageError("invalid log level {}", base::Quote(text));
  }
  return NormalizeLogLevel(trimmed);
}

base::Result<std::string> NormalizeLogsLevelOverride(const std::string& arg) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string::npos) return NormalizeLogsStreamLevelText(arg);
  const std::string_view name = base::TrimSpace(std::string_view(arg).substr(0, eq));
  const std::string_view level = base::TrimSpace(std::string_view(arg).substr(eq + 1));
  const std::string quoted = base::Quote(arg);
  if (name.empty()) {
    return NewUsageError("invalid level override {}: logger name is required", quoted);
  }
  if (level.empty()) {
    return NewUsageError("invalid level override {}: log level is required", quoted);
  }
  if (IsDefault(level)) {
    return NewUsageError(
        "invalid level override {}: default is not supported for stream-only levels", quoted);
  }
  auto normalized = NormalizeLogsStreamLevelText(level);
  if (!normalized.ok()) return normalized.error();
  return std::string(name) + "=" + *normalized;
}

std::vector<std::u32string> SplitWords(const std::u32string& text) {
  std::vector<std::u32string> words(1);
  for (char32_t c : text) {
    if (c == U' ') {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  return words;
}

std::u32string Decode(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const base::Decoded d = base::DecodeRune(text);
    out += d.rune;
    text.remove_prefix(d.width);
  }
  return out;
}

std::string Encode(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) base::AppendUTF8(out, c);
  return out;
}

std::u32string Join(const std::vector<std::u32string>& words, std::size_t count) {
  std::u32string out;
  for (std::size_t i = 0; i < count; ++i) out += (i > 0 ? U" " : U"") + words[i];
  return out;
}

std::u32string ShortenWord(const std::u32string& word, std::size_t width) {
  if (word.size() <= width) return word;
  if (width == 1) return word.substr(0, 1);
  return word.substr(0, width - 1) + U"…";
}

// Fills to width bytes: a space, then dots on odd lengths and spaces on even ones.
std::string FillColumn(std::string text, std::size_t width) {
  bool first = true;
  while (text.size() < width) {
    text += first || text.size() % 2 == 0 ? ' ' : '.';
    first = false;
  }
  return text;
}

std::string FormatLogLevel(std::string_view text) {
  auto level = logging::ParseLevel(text);
  if (level.ok()) {
    return logging::LevelColored(*level, fmt::format("{:<5}", level->CapitalString()));
  }
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format("{:<5}", upper);
}

base::Error RunLogs(Invocation& inv) {
  auto path = BuildLogsStreamPath(inv.args);
  if (!path.ok()) return path.error();
  auto stream = API(inv).OpenEventsStream(inv.ctx, *path);
  if (!stream.ok()) return stream.error();
  LineReader lines = StreamLines(*stream);
  return ConsumeEvents(inv.ctx, lines, EventRules{},
                       [&](const std::string& name, const std::vector<std::string>& data) {
                         std::string text;
                         for (std::size_t i = 0; i < data.size(); ++i) {
                           text += (i > 0 ? "\n" : "") + data[i];
                         }
                         auto line = FormatLogStreamEvent(name.empty() ? "message" : name, text,
                                                          base::Time::Now());
                         if (!line.ok()) return line.error();
                         if (line->empty()) return base::Error();
                         return inv.out.Write(SanitizeText(*line) + "\n");
                       });
}

base::Error RenderLogLevels(const Invocation& inv, const base::Context& ctx) {
  auto config = API(inv).GetSystemConfig(ctx);
  if (!config.ok()) return config.error();
  const std::string global = base::ToLower(config->log_level);
  CV_RETURN_IF_ERROR(inv.out.Write(SanitizeText(fmt::format("Global log level: {}\n", global))));
  if (config->registered_loggers.empty()) return inv.out.Write("No loggers.\n");
  std::vector<std::string> names = config->registered_loggers;
  std::sort(names.begin(), names.end());
  Table table;
  table.headers = {"Logger", "Level", "Config"};
  table.header_align = {Align::kLeft, Align::kLeft, Align::kLeft};
  for (const std::string& name : names) {
    const auto it = config->logger_levels.find(name);
    const bool overridden = it != config->logger_levels.end();
    table.rows.push_back({{Plain(name)},
                          {Plain(overridden ? base::ToLower(it->second) : global)},
                          {Plain(overridden ? "override" : "default")}});
  }
  return WriteTable(inv.out, table);
}

base::Error RunLogLevelSet(Invocation& inv) {
  sysshared::UpdateSystemConfig update;
  std::string confirmation;
  if (inv.args.size() == 1) {
    if (IsDefault(inv.args[0])) {
      return NewUsageError("invalid log level {}", base::Quote(inv.args[0]));
    }
    auto level = NormalizeLogLevel(inv.args[0]);
    if (!level.ok()) return level.error();
    update.log_level = *level;
    confirmation = "Set global log level to " + *level + ".";
  } else {
    const std::string& name = inv.args[0];
    if (IsDefault(inv.args[1])) {
      update.logger_levels[name] = std::nullopt;
      confirmation = "Reset log level for " + name + ".";
    } else {
      auto level = NormalizeLogLevel(inv.args[1]);
      if (!level.ok()) return level.error();
      update.logger_levels[name] = *level;
      confirmation = "Set log level for " + name + " to " + *level + ".";
    }
  }
  auto config = API(inv).UpdateSystemConfig(inv.ctx, update);
  if (!config.ok()) return config.error();
  return WriteActionConfirmation(inv, confirmation);
}

}  // namespace

base::Result<std::string> BuildLogsStreamPath(const std::vector<std::string>& args) {
  if (args.empty()) return std::string("/logs");
  std::string query;
  for (const std::string& arg : args) {
    auto level = NormalizeLogsLevelOverride(arg);
    if (!level.ok()) return level.error();
    query += query.empty() ? "level=" : "&level=";
    // Form encoding: "=" inside a value is %3D, a space "+".
    for (char c : *level) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
          c == '~') {
        query += c;
      } else if (c == ' ') {
        query += '+';
      } else {
        query += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  }
  return "/logs?" + query;
}

std::string ShortenLogColumn(std::string_view text, std::size_t width) {
  if (width == 0) return "";
  const std::u32string runes = Decode(text);
  if (runes.size() <= width) return std::string(text);
  std::vector<std::u32string> words = SplitWords(runes);
  if (words.size() == 1) return Encode(ShortenWord(words[0], width));
  std::size_t others = 0;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) others += words[i].size() + 1;
  if (width > others) {
    const std::size_t room = width - others;
    std::u32string& last = words.back();
    last = room == 1 ? last.substr(0, 1) : U"…" + last.substr(last.size() - (room - 1));
    return Encode(Join(words, words.size()));
  }
  for (std::size_t k = words.size() - 2; k >= 1; --k) {
    std::u32string candidate = Join(words, k) + U" " + words.back();
    if (candidate.size() <= width) return Encode(candidate);
  }
  const std::u32string head = Join(words, words.size() - 1);
  if (head.size() <= width) return Encode(head);
  return Encode(ShortenWord(words[0], width));
}

std::string FormatLogLine(const base::Time& time, std::string_view level, std::string_view logger,
                          std::string_view instance, std::string_view message) {
  const base::CivilTime t = time.UTC().Civil();
  const std::string stamp =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:03d}", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.nanosecond / 1'000'000);
  const auto width = static_cast<std::size_t>(system::LoggerNameWidth());
  return fmt::format("{} | {} | {} | {} | {}", stamp, FormatLogLevel(level),
                     FillColumn(ShortenLogColumn(logger, width), width),
                     FillColumn(ShortenLogColumn(instance, kInstanceWidth), kInstanceWidth),
                     message);
}

base::Result<std::string> FormatLogStreamEvent(const std::string& name, const std::string& data,
                                               const base::Time& now) {
  if (name == "log") {
    const base::Json j = base::Parse(data).value_or(base::Json(base::Json::value_t::discarded));
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!j.contains(key)) return std::string();
      if (!j[key].is_string()) return std::nullopt;
      return j[key].get<std::string>();
    };
    const auto time = text("time"), level = text("level"), logger = text("logger"),
               instance = text("instance"), message = text("message");
    if (!j.is_object() || !time || !level || !logger || !instance || !message) {
      return base::Errorf(
          "invalid log event payload: {}",
          base::Error::New(j.is_discarded() ? "invalid JSON" : "wrong field types"));
    }
    base::Time at = now;
    if (!base::TrimSpace(*time).empty()) {
      auto parsed = base::ParseRFC3339(*time);
      if (!parsed.ok()) {
        return base::Errorf("invalid log event time {}: {}", base::Quote(*time), parsed.error());
      }
      at = *parsed;
    }
    return FormatLogLine(at, *level, *logger, *instance, *message);
  }
  if (name == "log.dropped") {
    const base::Json j = base::Parse(data).value_or(base::Json(base::Json::value_t::discarded));
    if (!j.is_object() || !j.contains("count") || !j["count"].is_number_unsigned()) {
      return base::Errorf(
          "invalid log.dropped event payload: {}",
          base::Error::New(j.is_discarded() ? "invalid JSON" : "wrong field types"));
    }
    return FormatLogLine(now, "warn", "Logs", "",
                         fmt::format("dropped {} log records", j["count"].get<std::uint64_t>()));
  }
  return std::string();
}

Command LogCommand() {
  Command show;
  show.use = "show [LEVEL] [LOGGER=LEVEL...]";
  show.short_help = "Stream live logs";
  show.long_help =
      "Stream live log records. Optional LEVEL and LOGGER=LEVEL arguments apply only to this "
      "stream.";
  show.run = RunLogs;

  Command set;
  set.use = "set LEVEL | LOGGER LEVEL_OR_DEFAULT";
  set.short_help = "Set the global or exact per-logger log level";
  set.args = RangeArgs(1, 2);
  set.run = RunLogLevelSet;

  Command level;
  level.use = "level";
  level.short_help = "Show and manage log levels";
  level.long_help =
      "Manage log-level configuration. Without a subcommand, show the\ncurrent global log level "
      "and known logger names with their effective\nconfiguration.\n\nUse --watch to refresh "
      "once a second until aborted.";
  level.args = NoArgs();
  level.flags = {WatchFlag()};
  level.run = [](Invocation& inv) {
    return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"),
                            [&](const base::Context& ctx) { return RenderLogLevels(inv, ctx); });
  };
  level.children = {std::move(set)};

  Command log;
  log.use = "log";
  log.group = "diagnostics";
  log.short_help = "Stream logs and manage log levels";
  log.long_help = "Stream live logs and manage log-level configuration.";
  log.args = NoArgs();
  log.run = [](Invocation& inv) { return inv.out.Write(inv.help()); };
  log.children = {std::move(show), std::move(level)};
  return log;
}

}  // namespace cv::corva
