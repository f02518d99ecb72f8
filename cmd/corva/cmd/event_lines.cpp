#include "cmd/corva/cmd/event_lines.h"

#include "base/io_errors.h"
#include "base/strings.h"

namespace cv::corva {

const base::Error ErrEventLineTooLong = base::Error::New("event line exceeds 16 MiB");

namespace {

constexpr std::size_t kReadSize = 4096;

std::string StripLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

LineReader::LineReader(ReadFn read, std::size_t max_line)
    : read_(std::move(read)), max_line_(max_line) {}

base::Result<std::optional<std::string>> LineReader::Next() {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      if (end - start_ > max_line_) return ErrEventLineTooLong;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = end + 1;
      return std::optional<std::string>(StripLineEnd(std::move(line)));
    }
    if (buffer_.size() - start_ > max_line_) return ErrEventLineTooLong;
    if (ended_) {
      if (start_ == buffer_.size()) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      return std::optional<std::string>(StripLineEnd(std::move(line)));
    }
    // Drop consumed bytes before growing, so the buffer holds at most one line and a read.
    buffer_.erase(0, start_);
    scanned = buffer_.size();
    start_ = 0;
    buffer_.resize(scanned + kReadSize);
    base::Result<std::size_t> n = read_(std::span<char>(buffer_.data() + scanned, kReadSize));
    buffer_.resize(scanned + (n.ok() ? *n : 0));
    if (!n.ok()) return n.error();
    if (*n == 0) ended_ = true;
  }
}

base::Error ConsumeEvents(const base::Context& ctx, LineReader& lines, const EventRules& rules,
                          const EventHandler& handler) {
  std::string type;
  std::vector<std::string> data;
  const auto dispatch = [&]() -> base::Error {
    const bool due = rules.need_type_and_data ? !base::TrimSpace(type).empty() && !data.empty()
                                              : !type.empty() || !data.empty();
    base::Error err;
    if (due) err = handler(type, data);
    type.clear();
    data.clear();
    return err;
  };
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    base::Result<std::optional<std::string>> line = lines.Next();
    if (!line.ok()) {
      if (ctx.Done()) return ctx.Err();
      return line.error();
    }
    if (!*line) {
      if (!rules.eof_is_error) return {};
      CV_RETURN_IF_ERROR(dispatch());
      return base::ErrEOF;
    }
    const std::string& text = **line;
    if (text.empty()) {
      CV_RETURN_IF_ERROR(dispatch());
    } else if (StartsWith(text, ":")) {
      continue;
    } else if (StartsWith(text, "event:")) {
      type = std::string(base::TrimSpace(std::string_view(text).substr(6)));
    } else if (StartsWith(text, "data:")) {
      data.emplace_back(base::TrimSpace(std::string_view(text).substr(5)));
    }
  }
}

}  // namespace cv::corva
