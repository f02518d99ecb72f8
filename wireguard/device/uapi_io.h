// Buffered I/O for the UAPI text protocol: a line reader that reads ahead in blocks and a writer
// that gathers small writes, both over the streams of wireguard/ipc/uapi_conn.h, and in-memory
// streams for the text forms of the operations. The buffers carry private keys, so they are zeroed
// whenever bytes leave them for good (on growth and on destruction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io_errors.h"
#include "base/result.h"
#include "wireguard/ipc/uapi_conn.h"

namespace cv::wireguard::device {

// The connection handler's read-ahead and write buffers.
inline constexpr std::size_t kUAPIBufferSize = 4096;
// The longest line of a request, besides its "\n".
inline constexpr std::size_t kUAPIMaxLineLength = 65535;

// The end of the stream came before what was asked for: "EOF".
inline const base::Error& ErrEndOfStream = base::ErrEOF;
// A line longer than the reader's limit: "token too long".
extern const base::Error ErrLineTooLong;

class BufferedReader final : public ipc::UAPIReader {
 public:
  // Reads ahead in blocks of block_size bytes; a line may be at most max_line bytes long
  // besides its "\n".
  BufferedReader(ipc::UAPIReader& source, std::size_t block_size, std::size_t max_line);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;
  ~BufferedReader() override;

  // Buffered bytes first, then at most one read of the source.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Result<std::uint8_t> ReadByte();
  // The next line including its "\n". The view stays valid until the next call. Fails with
  // ErrEndOfStream when the stream ends before a "\n" (what came before it is dropped), with
  // ErrLineTooLong, or with the source's error.
  base::Result<std::string_view> ReadLine();
  // Like ReadLine, but without the "\n" and a "\r" before it, and a last line without "\n" at
  // the end of the stream counts as a line (ErrEndOfStream only when nothing is left).
  base::Result<std::string_view> ScanLine();

 private:
  // Reads more of the source into the buffer; ErrEndOfStream at the end of the stream.
  base::Error Fill();
  // Drops the bytes handed out last and moves the unread ones to the front.
  void Compact();
  // The next line with its "\n"; with unterminated_last_line, the rest of the stream without one.
  base::Result<std::string_view> NextLine(bool unterminated_last_line);

  ipc::UAPIReader& source_;
  const std::size_t block_size_;
  const std::size_t max_line_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;  // the line handed out last, dropped at the next call
};

class BufferedWriter final : public ipc::UAPIWriter {
 public:
  BufferedWriter(ipc::UAPIWriter& sink, std::size_t size);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  ~BufferedWriter() override;

  // Gathers buf; a write that does not fit flushes first, and one larger than the buffer goes
  // to the sink directly.
  base::Error Write(std::span<const std::uint8_t> buf) override;
  base::Error Write(std::string_view text);
  base::Error Flush();

 private:
  ipc::UAPIWriter& sink_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

class StringReader final : public ipc::UAPIReader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  std::string_view text_;
};

class StringWriter final : public ipc::UAPIWriter {
 public:
  base::Error Write(std::span<const std::uint8_t> buf) override;
  std::string& text() { return text_; }

 private:
  std::string text_;
};

std::span<const std::uint8_t> AsBytes(std::string_view text);

}  // namespace cv::wireguard::device
