#include "cmd/corva/cmd/event_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/io_errors.h"

namespace cv::corva {
namespace {

// A byte source that hands out its text in reads of at most chunk bytes.
LineReader ReaderOf(std::string text, std::size_t chunk = 7, std::size_t max_line = kMaxEventLine) {
  auto offset = std::make_shared<std::size_t>(0);
  auto data = std::make_shared<std::string>(std::move(text));
  return LineReader(
      [=](std::span<char> buffer) -> base::Result<std::size_t> {
        const std::size_t n = std::min({buffer.size(), chunk, data->size() - *offset});
        std::memcpy(buffer.data(), data->data() + *offset, n);
        *offset += n;
        return n;
      },
      max_line);
}

std::vector<std::string> AllLines(LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.Next();
    EXPECT_TRUE(line.ok());
    if (!line.ok() || !*line) return lines;
    lines.push_back(**line);
  }
}

TEST(LineReaderTest, SplitsAcrossReadsAndStripsLineEnds) {
  LineReader reader = ReaderOf("event: a\r\ndata: {\"x\":1}\r\r\n\nlast without end");
  EXPECT_EQ(AllLines(reader),
            (std::vector<std::string>{"event: a", "data: {\"x\":1}", "", "last without end"}));
}

TEST(LineReaderTest, LongLinesUpToTheLimitPassAndLongerOnesEndTheStream) {
  const std::string fits(4096 * 3 + 5, 'a');
  LineReader ok = ReaderOf(fits + "\nnext\n", 4096, fits.size());
  EXPECT_EQ(AllLines(ok), (std::vector<std::string>{fits, "next"}));

  // Without a line feed the reader must stop as soon as the line passes the limit.
  LineReader endless = ReaderOf(std::string(100, 'b'), 4096, 64);
  auto line = endless.Next();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().Is(ErrEventLineTooLong));
  EXPECT_EQ(line.error().Message(), "event line exceeds 16 MiB");

  LineReader too_long = ReaderOf(std::string(65, 'c') + "\n", 4096, 64);
  EXPECT_TRUE(too_long.Next().error().Is(ErrEventLineTooLong));
}

TEST(LineReaderTest, TheDefaultLimitIsSixteenMebibytes) {
  LineReader endless([](std::span<char> buffer) -> base::Result<std::size_t> {
    std::fill(buffer.begin(), buffer.end(), 'x');
    return buffer.size();
  });
  auto line = endless.Next();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().Is(ErrEventLineTooLong));
}

using Events = std::vector<std::pair<std::string, std::vector<std::string>>>;

base::Error Consume(const std::string& stream, const EventRules& rules, Events& events) {
  LineReader reader = ReaderOf(stream);
  return ConsumeEvents(base::Background(), reader, rules,
                       [&](const std::string& type, const std::vector<std::string>& data) {
                         events.emplace_back(type, data);
                         return base::Error();
                       });
}

TEST(ConsumeEventsTest, Protocol) {
  const std::string stream =
      ": keep-alive\n"
      "\n"
      "event:  profile.updated \n"
      "id: 7\n"
      "data: {\"b\":1,\n"
      "data:  \"a\":2}\n"
      "\n"
      "data: plain\n"
      "\n"
      "event: first\n"
      "event: named\n"
      "data:\n"
      "\n"
      "event: pending";
  Events events;
  const base::Error err = Consume(stream, EventRules{}, events);
  EXPECT_TRUE(err.Is(base::ErrEOF));
  EXPECT_EQ(events, (Events{{"profile.updated", {"{\"b\":1,", "\"a\":2}"}},
                            {"", {"plain"}},
                            {"named", {""}},
                            {"pending", {}}}));

  // The status view's rules: a type and a data line are both needed; the end is no error.
  Events status;
  EXPECT_FALSE(Consume(stream, EventRules{true, false}, status));
  EXPECT_EQ(status, (Events{{"profile.updated", {"{\"b\":1,", "\"a\":2}"}}, {"named", {""}}}));
}

TEST(ConsumeEventsTest, AnEndedContextStopsBeforeTheNextLine) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  LineReader reader = ReaderOf("data: a\n\ndata: b\n\n");
  int calls = 0;
  const base::Error err =
      ConsumeEvents(ctx, reader, EventRules{}, [&](const std::string&, const auto&) {
        ++calls;
        cancel();
        return base::Error();
      });
  EXPECT_TRUE(err.Is(base::Canceled));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace cv::corva
