#include "desktop/internal/agent/sse_lines.h"

#include <utility>

#include "base/strings.h"

namespace cv::agent {

base::Result<std::optional<std::string>> LineReader::Next() {
  while (true) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    base::Result<std::size_t> n = body_.Read(buffer_);
    if (!n.ok()) return n.error();
    if (*n == 0) return std::optional<std::string>();
    pending_.append(buffer_.data(), *n);
  }
}

std::optional<StreamEvent> EventAssembler::Line(const std::string& line) {
  if (line.empty()) {
    std::optional<StreamEvent> event;
    const std::string name(base::TrimSpace(name_));
    if (!name.empty() && !data_.empty()) {
      std::string data;
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i > 0) data += "\n";
        data += data_[i];
      }
      event = StreamEvent{name, std::move(data)};
    }
    name_.clear();
    data_.clear();
    return event;
  }
  if (line.starts_with(":")) return std::nullopt;
  if (line.starts_with("event:")) {
    name_ = std::string(base::TrimSpace(std::string_view(line).substr(6)));
  } else if (line.starts_with("data:")) {
    data_.emplace_back(base::TrimSpace(std::string_view(line).substr(5)));
  }
  return std::nullopt;
}

}  // namespace cv::agent
