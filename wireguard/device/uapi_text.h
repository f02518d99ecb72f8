// Text pieces of the UAPI protocol: the pooled buffer that a get operation assembles its reply
// in (key lines written digit by digit, zeroed before reuse since it holds the private key),
// decimal values, and the redaction of key material from lines that go to the log.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "wireguard/device/noise_types.h"

namespace cv::wireguard::device {

// A growable byte buffer that zeroes every byte it lets go of.
class GetBuffer {
 public:
  GetBuffer() = default;
  GetBuffer(const GetBuffer&) = delete;
  GetBuffer& operator=(const GetBuffer&) = delete;
  ~GetBuffer();

  void Append(std::string_view text);
  // Formats through a stack buffer, so short lines cost no allocation.
  template <class... Args>
  void AppendFormat(fmt::format_string<Args...> format, Args&&... args) {
    fmt::basic_memory_buffer<char, 128> line;
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    Append(std::string_view(line.data(), line.size()));
  }
  // name "=" 64 lower-case hex digits "\n".
  void AppendKeyLine(std::string_view name, const KeyBytes& key);
  // Zeroes the content and empties the buffer, keeping its storage.
  void Reset();

  std::span<const std::uint8_t> bytes() const { return std::span(data_).first(size_); }

 private:
  char* Extend(std::size_t n);

  std::vector<std::uint8_t> data_;
  std::size_t size_ = 0;
};

// The process-wide pool of get buffers. A lease hands its buffer back, reset, when it ends.
class GetBufferPool {
 public:
  struct Return {
    GetBufferPool* pool;
    void operator()(GetBuffer* buffer) const { pool->Put(buffer); }
  };
  using Lease = std::unique_ptr<GetBuffer, Return>;

  static GetBufferPool& Shared();

  GetBufferPool() = default;
  GetBufferPool(const GetBufferPool&) = delete;
  GetBufferPool& operator=(const GetBufferPool&) = delete;

  // An empty buffer: an idle one, or a new one.
  Lease Get();
  std::size_t IdleCount() const;

 private:
  // Idle buffers beyond this are freed: concurrent gets are rare, a burst must not pin memory.
  static constexpr std::size_t kMaxIdle = 8;

  void Put(GetBuffer* buffer);

  mutable base::Mutex mutex_;
  std::vector<std::unique_ptr<GetBuffer>> idle_ GUARDED_BY(mutex_);
};

// Decimal text without sign of a value at most max; the error names the text.
base::Result<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max);

// line for a log: whatever follows "private_key=" or "preshared_key=" (up to a "\n") replaced by
// "(redacted)", anything else unchanged.
std::string RedactUAPILine(std::string_view line);

}  // namespace cv::wireguard::device
