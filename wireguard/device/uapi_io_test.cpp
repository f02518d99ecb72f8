#include "wireguard/device/uapi_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace cv::wireguard::device {
namespace {

// Hands out its text at most chunk bytes per read, as a socket may.
class ChunkedReader final : public ipc::UAPIReader {
 public:
  ChunkedReader(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, text_.size() - at_});
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

class FailingReader final : public ipc::UAPIReader {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return base::Error::New("connection reset");
  }
};

// Every ScanLine result until the first failure, which ends the list as "<error text>".
std::vector<std::string> ScanAll(BufferedReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.ScanLine();
    if (!line.ok()) {
      out.push_back("<" + line.error().Message() + ">");
      return out;
    }
    out.emplace_back(*line);
  }
}

TEST(BufferedReaderTest, ScanLineSplitsAtNewlinesAcrossReads) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t max_line;
    std::vector<std::string> want;
  };
  const std::string long_line(100, 'x');
  const Case cases[] = {
      {"plain lines", "a=1\nb=2\n", 64, {"a=1", "b=2", "<EOF>"}},
      {"carriage return dropped", "a=1\r\n\r\n", 64, {"a=1", "", "<EOF>"}},
      {"unterminated last line", "a=1\nb=2", 64, {"a=1", "b=2", "<EOF>"}},
      {"empty input", "", 64, {"<EOF>"}},
      {"line at the limit", long_line + "\nz\n", 100, {long_line, "z", "<EOF>"}},
      {"line over the limit", long_line + "x\n", 100, {"<token too long>"}},
      {"value with equals signs", "k=a=b\n", 64, {"k=a=b", "<EOF>"}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      ChunkedReader source(c.input, chunk);
      BufferedReader reader(source, 16, c.max_line);
      EXPECT_EQ(ScanAll(reader), c.want);
    }
  }
}

TEST(BufferedReaderTest, ReadLineKeepsNewlineAndDropsPartialLineAtEnd) {
  ChunkedReader source("get=1\nxyz", 2);
  BufferedReader reader(source, 4, 64);
  auto line = reader.ReadLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "get=1\n");
  line = reader.ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().Is(ErrEndOfStream));
}

TEST(BufferedReaderTest, ReadByteAndReadContinueAfterALine) {
  ChunkedReader source("get=1\n\nrest", 4096);
  BufferedReader reader(source, 4096, 64);
  ASSERT_TRUE(reader.ReadLine().ok());
  auto byte = reader.ReadByte();
  ASSERT_TRUE(byte.ok());
  EXPECT_EQ(*byte, '\n');
  std::uint8_t buf[16];
  auto n = reader.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "rest");
  byte = reader.ReadByte();
  ASSERT_FALSE(byte.ok());
  EXPECT_TRUE(byte.error().Is(ErrEndOfStream));
}

TEST(BufferedReaderTest, SourceErrorsReachTheCaller) {
  FailingReader source;
  BufferedReader reader(source, 16, 64);
  auto line = reader.ScanLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().Message(), "connection reset");
}

class CountingWriter final : public ipc::UAPIWriter {
 public:
  base::Error Write(std::span<const std::uint8_t> buf) override {
    writes.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {};
  }
  std::vector<std::string> writes;
};

TEST(BufferedWriterTest, GathersSmallWritesAndPassesLargeOnes) {
  CountingWriter sink;
  BufferedWriter writer(sink, 8);
  ASSERT_TRUE(writer.Write("abc").ok());
  ASSERT_TRUE(writer.Write("def").ok());
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_TRUE(writer.Write("ghi").ok());  // does not fit: "abcdef" goes out first
  ASSERT_TRUE(writer.Write("0123456789").ok());
  ASSERT_TRUE(writer.Flush().ok());
  ASSERT_TRUE(writer.Flush().ok());  // nothing left: no empty write
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"abcdef", "ghi", "0123456789"}));
}

}  // namespace
}  // namespace cv::wireguard::device
