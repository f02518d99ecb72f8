#include "wireguard/device/uapi_io.h"

#include <algorithm>
#include <cstring>

#include "wireguard/device/noise_crypto.h"

namespace cv::wireguard::device {

const base::Error ErrLineTooLong = base::Error::New("token too long");

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

BufferedReader::BufferedReader(ipc::UAPIReader& source, std::size_t block_size,
                               std::size_t max_line)
    : source_(source), block_size_(block_size), max_line_(max_line), buf_(block_size) {}

BufferedReader::~BufferedReader() { Zero(buf_); }

void BufferedReader::Compact() {
  start_ += consumed_;
  consumed_ = 0;
  if (start_ == 0) return;
  const std::size_t unread = end_ - start_;
  std::memmove(buf_.data(), buf_.data() + start_, unread);
  Zero(std::span(buf_).subspan(unread, end_ - unread));
  start_ = 0;
  end_ = unread;
}

base::Error BufferedReader::Fill() {
  Compact();
  if (end_ == buf_.size()) {
    // A line (at most max_line_ bytes and its "\n") must fit; grow by blocks up to that.
    std::vector<std::uint8_t> grown(std::min(buf_.size() + block_size_, max_line_ + 1));
    std::copy(buf_.begin(), buf_.begin() + end_, grown.begin());
    Zero(buf_);
    buf_.swap(grown);
  }
  CV_ASSIGN_OR_RETURN(std::size_t n, source_.Read(std::span(buf_).subspan(end_)));
  if (n == 0) return ErrEndOfStream;
  end_ += n;
  return {};
}

base::Result<std::size_t> BufferedReader::Read(std::span<std::uint8_t> buf) {
  Compact();
  if (start_ == end_) return source_.Read(buf);
  const std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

base::Result<std::uint8_t> BufferedReader::ReadByte() {
  Compact();
  if (start_ == end_) CV_RETURN_IF_ERROR(Fill());
  return buf_[start_++];
}

base::Result<std::string_view> BufferedReader::NextLine(bool unterminated_last_line) {
  Compact();  // from here on the unread bytes start at 0
  std::size_t searched = 0;
  for (;;) {
    const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(searched);
    const auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    if (const auto newline = std::find(first, last, '\n'); newline != last) {
      consumed_ = static_cast<std::size_t>(newline - buf_.begin()) + 1;
      return std::string_view(reinterpret_cast<const char*>(buf_.data()), consumed_);
    }
    if (end_ > max_line_) return ErrLineTooLong;
    searched = end_;
    if (base::Error err = Fill()) {
      if (!err.Is(ErrEndOfStream)) return err;
      if (!unterminated_last_line || end_ == 0) {
        consumed_ = end_;
        return err;
      }
      consumed_ = end_;
      return std::string_view(reinterpret_cast<const char*>(buf_.data()), consumed_);
    }
  }
}

base::Result<std::string_view> BufferedReader::ReadLine() { return NextLine(false); }

base::Result<std::string_view> BufferedReader::ScanLine() {
  CV_ASSIGN_OR_RETURN(std::string_view line, NextLine(true));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

BufferedWriter::BufferedWriter(ipc::UAPIWriter& sink, std::size_t size) : sink_(sink), buf_(size) {}

BufferedWriter::~BufferedWriter() { Zero(buf_); }

base::Error BufferedWriter::Write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return {};  // an empty span may carry no pointer for memcpy
  if (used_ + buf.size() > buf_.size()) CV_RETURN_IF_ERROR(Flush());
  if (buf.size() >= buf_.size()) return sink_.Write(buf);
  std::memcpy(buf_.data() + used_, buf.data(), buf.size());
  used_ += buf.size();
  return {};
}

base::Error BufferedWriter::Write(std::string_view text) { return Write(AsBytes(text)); }

base::Error BufferedWriter::Flush() {
  if (used_ == 0) return {};
  base::Error err = sink_.Write(std::span(buf_).first(used_));
  Zero(std::span(buf_).first(used_));
  used_ = 0;
  return err;
}

base::Result<std::size_t> StringReader::Read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), text_.size());
  std::memcpy(buf.data(), text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

base::Error StringWriter::Write(std::span<const std::uint8_t> buf) {
  text_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  return {};
}

}  // namespace cv::wireguard::device
