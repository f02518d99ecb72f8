#include "wireguard/device/uapi_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/mutex.h"
#include "base/strings.h"
#include "wireguard/device/noise_crypto.h"

namespace cv::wireguard::device {

GetBuffer::~GetBuffer() { Zero(data_); }

char* GetBuffer::Extend(std::size_t n) {
  if (size_ + n > data_.size()) {
    // Grown by hand rather than by the vector, so the old storage is zeroed before it is freed.
    std::vector<std::uint8_t> grown(std::max({size_ + n, 2 * data_.size(), std::size_t{512}}));
    std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(size_), grown.begin());
    Zero(data_);
    data_.swap(grown);
  }
  char* out = reinterpret_cast<char*>(data_.data() + size_);
  size_ += n;
  return out;
}

void GetBuffer::Append(std::string_view text) {
  std::memcpy(Extend(text.size()), text.data(), text.size());
}

void GetBuffer::AppendKeyLine(std::string_view name, const KeyBytes& key) {
  char* out = Extend(name.size() + 1 + 2 * key.size() + 1);
  out = std::copy(name.begin(), name.end(), out);
  *out++ = '=';
  out = base::WriteHexLower(out, key);
  *out = '\n';
}

void GetBuffer::Reset() {
  Zero(std::span(data_).first(size_));
  size_ = 0;
}

GetBufferPool& GetBufferPool::Shared() {
  static GetBufferPool* const pool = new GetBufferPool();  // lives as long as the process
  return *pool;
}

GetBufferPool::Lease GetBufferPool::Get() {
  std::unique_ptr<GetBuffer> buffer;
  {
    base::MutexLock lock(mutex_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<GetBuffer>();
  return Lease(buffer.release(), Return{this});
}

void GetBufferPool::Put(GetBuffer* released) {
  std::unique_ptr<GetBuffer> buffer(released);
  buffer->Reset();
  base::MutexLock lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(buffer));
}

std::size_t GetBufferPool::IdleCount() const {
  base::MutexLock lock(mutex_);
  return idle_.size();
}

base::Result<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec == std::errc::invalid_argument || stop != end) {
    return base::Errorf("parsing {}: invalid syntax", base::Quote(text));
  }
  if (ec == std::errc::result_out_of_range || value > max) {
    return base::Errorf("parsing {}: value out of range", base::Quote(text));
  }
  return value;
}

std::string RedactUAPILine(std::string_view line) {
  static constexpr std::string_view kSecretKeys[] = {"private_key=", "preshared_key="};
  std::size_t cut = std::string_view::npos;
  for (std::string_view key : kSecretKeys) {
    if (const std::size_t at = line.find(key); at != std::string_view::npos) {
      cut = std::min(cut, at + key.size());
    }
  }
  if (cut == std::string_view::npos) return std::string(line);
  const std::size_t newline = line.find('\n', cut);
  std::string redacted(line.substr(0, cut));
  redacted += "(redacted)";
  if (newline != std::string_view::npos) {
    // What follows the secret's line may hold another one.
    redacted += RedactUAPILine(line.substr(newline));
  }
  return redacted;
}

}  // namespace cv::wireguard::device
