#include "logging/line_format.h"

#include <time.h>

#include <atomic>
#include <vector>

namespace cv::logging {
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kSeparator = " | ";
// Time column (23), level (5) and the three separators around the name column.
constexpr int kFixedColumnsWidth = 23 + 5 + 3 * 3;

std::atomic<int> name_width{25};
std::atomic<int> instance_width{35};
std::atomic<std::uint64_t> column_version{0};

// A text seen as characters: the byte offset where each one starts, and the end. Invalid UTF-8
// bytes count as one character each and are kept as they are.
class Chars {
 public:
  explicit Chars(std::string_view text) : text_(text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (i == 0 || (byte & 0xC0) != 0x80) starts_.push_back(i);
    }
    starts_.push_back(text.size());
  }

  int Count() const { return static_cast<int>(starts_.size()) - 1; }
  std::string_view First(int n) const { return text_.substr(0, starts_[Clamp(n)]); }
  std::string_view Last(int n) const { return text_.substr(starts_[Count() - Clamp(n)]); }

 private:
  int Clamp(int n) const { return n < 0 ? 0 : (n > Count() ? Count() : n); }

  std::string_view text_;
  std::vector<std::size_t> starts_;
};

int CharCount(std::string_view text) { return Chars(text).Count(); }

std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    const std::size_t blank = text.find(' ');
    words.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return words;
    text.remove_prefix(blank + 1);
  }
}

std::string JoinWords(const std::vector<std::string_view>& words, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// Characters of the first count words joined with blanks.
int JoinedWidth(const std::vector<std::string_view>& words, std::size_t count) {
  int width = count > 0 ? static_cast<int>(count) - 1 : 0;
  for (std::size_t i = 0; i < count; ++i) width += CharCount(words[i]);
  return width;
}

std::string ShortenLoggerToken(std::string_view word, int width) {
  if (width < 1) return "";
  const Chars chars(word);
  if (width == 1) return std::string(chars.First(1));
  return std::string(chars.First(width - 1)).append(kEllipsis);
}

}  // namespace

std::string ShortenLoggerName(std::string_view text, int width) {
  if (width <= 0) return "";
  if (CharCount(text) <= width) return std::string(text);

  std::vector<std::string_view> words = SplitWords(text);
  const std::size_t n = words.size();
  if (n == 1) return ShortenLoggerToken(text, width);

  // Room for the last word once every other word and blank is in.
  const int room = width - JoinedWidth(words, n - 1) - 1;
  if (room >= 1) {
    const Chars last(words[n - 1]);
    std::string shortened;
    if (room >= last.Count()) {
      shortened = std::string(words[n - 1]);
    } else if (room == 1) {
      shortened = std::string(last.First(1));
    } else {
      shortened = std::string(kEllipsis).append(last.Last(room - 1));
    }
    std::string joined = JoinWords(words, n - 1);
    return joined.append(" ").append(shortened);
  }

  // Drop words from the middle, keeping the first ones and the whole last word.
  for (std::size_t keep = n - 2; keep >= 1; --keep) {
    if (JoinedWidth(words, keep) + 1 + CharCount(words[n - 1]) <= width) {
      return JoinWords(words, keep).append(" ").append(words[n - 1]);
    }
  }
  if (JoinedWidth(words, n - 1) <= width) return JoinWords(words, n - 1);
  return ShortenLoggerToken(words[0], width);
}

std::string FillLoggerName(std::string_view text, int width) {
  std::string filled(text);
  bool appended = false;
  while (static_cast<int>(filled.size()) < width) {
    filled += appended && filled.size() % 2 == 1 ? '.' : ' ';
    appended = true;
  }
  return filled;
}

namespace detail {

ColumnWidths CurrentWidths() {
  return {name_width.load(std::memory_order_relaxed),
          instance_width.load(std::memory_order_relaxed)};
}

void SetWidths(ColumnWidths widths) {
  const int old_name = name_width.exchange(widths.name, std::memory_order_relaxed);
  const int old_instance = instance_width.exchange(widths.instance, std::memory_order_relaxed);
  if (old_name != widths.name || old_instance != widths.instance) {
    column_version.fetch_add(1, std::memory_order_release);
  }
}

std::uint64_t ColumnVersion() { return column_version.load(std::memory_order_acquire); }

std::string NameColumn(std::string_view name, std::string_view instance, ColumnWidths widths) {
  std::string column = FillLoggerName(ShortenLoggerName(name, widths.name), widths.name);
  if (widths.instance > 0) {
    column.append(kSeparator);
    column += FillLoggerName(ShortenLoggerName(instance, widths.instance), widths.instance);
  }
  return column;
}

std::string MessageIndent(ColumnWidths widths) {
  int width = kFixedColumnsWidth + widths.name;
  if (widths.instance > 0) width += static_cast<int>(kSeparator.size()) + widths.instance;
  return std::string(width, ' ');
}

std::string TimeColumn(std::chrono::system_clock::time_point time) {
  using std::chrono::duration_cast;
  const auto since_epoch = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  if (seconds > since_epoch) seconds -= std::chrono::seconds(1);  // floor for times before 1970
  const auto millis = duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const time_t whole = static_cast<time_t>(seconds.count());
  struct tm local {};
  localtime_r(&whole, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:03d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis);
}

std::string FormatLine(const LineParts& parts) {
  const std::string level = fmt::format("{:<5}", parts.level.CapitalString());
  std::string line = TimeColumn(parts.time);
  line.append(kSeparator);
  line += LevelColored(parts.level, level);
  line.append(kSeparator).append(parts.name_column).append(kSeparator).append(parts.message);
  if (!parts.fields.empty()) line.append(kSeparator).append(parts.fields);
  line += '\n';
  return line;
}

}  // namespace detail
}  // namespace cv::logging
