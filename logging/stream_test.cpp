#include "logging/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "logging/logger.h"
#include "logging/test_capture.h"

namespace cv::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<Record> Drain(const base::ChanPtr<Record>& queue) {
  std::vector<Record> records;
  while (std::optional<Record> record = queue->TryRecv()) records.push_back(std::move(*record));
  return records;
}

// "logger:message" of each record, "lost:N" for loss markers.
std::vector<std::string> Texts(const std::vector<Record>& records) {
  std::vector<std::string> texts;
  for (const Record& r : records) {
    texts.push_back(r.IsDropped() ? fmt::format("lost:{}", r.dropped)
                                  : fmt::format("{}:{}", r.logger, r.message));
  }
  return texts;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.Init();
    dns_ = NewLogger("DNS");
    wg_ = NewLogger("WG");
  }
  void TearDown() override {
    for (const auto& cancel : cancels_) cancel();
  }

  base::ChanPtr<Record> Subscribe(int buffer, std::optional<Level> default_level,
                                  const std::map<std::string, Level>& levels = {}) {
    auto [queue, cancel] = SubscribeWithOptions(base::Context(), buffer, default_level, levels);
    cancels_.push_back(cancel);
    return queue;
  }

  test::LogCapture capture_;
  Logger dns_;
  Logger wg_;
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(StreamTest, DefaultLevelGetsMoreThanTheFiles) {
  const auto queue = Subscribe(8, kDebugLevel);
  dns_.Debug("d");
  wg_.Debugf("w{}", 1);
  wg_.Trace("t");
  EXPECT_THAT(Texts(Drain(queue)), ElementsAre("DNS:d", "WG:w1"));
  EXPECT_THAT(capture_.Console(), IsEmpty()) << "the console still gets only info and above";
}

// A logger bound to a subject marks its records; a stream for one subject takes only those,
// and the others do not count as lost for it.
TEST_F(StreamTest, SubjectOfTheLoggerAndStreamsForOneSubject) {
  auto [mine, cancel_mine] =
      SubscribeWithOptions(base::Context(), 1, std::nullopt, {}, std::string("61001"));
  cancels_.push_back(cancel_mine);
  const auto all = Subscribe(8, std::nullopt);
  const Logger a = dns_.WithSubject("61001");
  const Logger b = dns_.WithSubject("61002");
  dns_.Info("agent");
  b.Info("b1");
  a.Info("a1");
  b.Info("b2");
  std::vector<std::string> subjects;
  for (const Record& r : Drain(all)) subjects.push_back(r.subject + ":" + r.message);
  EXPECT_THAT(subjects, ElementsAre(":agent", "61002:b1", "61001:a1", "61002:b2"));
  EXPECT_THAT(Texts(Drain(mine)), ElementsAre("DNS:a1"));
  const std::string console = capture_.Console();
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 4) << console;
}

TEST_F(StreamTest, RecordFields) {
  const auto queue = Subscribe(8, std::nullopt);
  const auto before = base::Time::Now();
  NewInstanceLogger("WG", "peer-1").Infow("Connected", "rtt", 5);
  const std::vector<Record> records = Drain(queue);
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.level, kInfoLevel);
  EXPECT_EQ(r.logger, "WG");
  EXPECT_EQ(r.instance, "peer-1");
  EXPECT_EQ(r.message, "Connected") << "fields are not carried";
  EXPECT_FALSE(r.IsDropped());
  EXPECT_EQ(r.time.OffsetSeconds(), 0);
  EXPECT_GE(r.time, before);
  EXPECT_LE(r.time, base::Time::Now());
}

TEST_F(StreamTest, PerNameLevelWithoutDefault) {
  const auto queue = Subscribe(8, std::nullopt, {{"WG", kErrorLevel}});
  wg_.Warn("w");
  wg_.Error("e");
  dns_.Debug("d");
  dns_.Info("i");
  EXPECT_THAT(Texts(Drain(queue)), ElementsAre("WG:e", "DNS:i"));
}

TEST_F(StreamTest, MergedLevelsServeEachStreamItsOwnFilter) {
  const auto dns_trace = Subscribe(8, std::nullopt, {{"DNS", kTraceLevel}});
  const auto all_debug = Subscribe(8, kDebugLevel);
  EXPECT_EQ(dns_.CurrLevel(), kTraceLevel);
  EXPECT_EQ(wg_.CurrLevel(), kDebugLevel);
  dns_.Trace("dt");
  dns_.Debug("dd");
  wg_.Debug("wd");
  wg_.Trace("wt");
  EXPECT_THAT(Texts(Drain(dns_trace)), ElementsAre("DNS:dt", "DNS:dd"));
  EXPECT_THAT(Texts(Drain(all_debug)), ElementsAre("DNS:dd", "WG:wd"));
}

TEST_F(StreamTest, LossMarkers) {
  struct Case {
    std::string name;
    int capacity;
    std::string script;  // a digit logs that message, 'r' reads what is queued
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The marker takes the slot that the read freed; record 5 is lost and counted.
      {"marker after a read", 1, "1234r5r", {"WG:1", "lost:3"}},
      {"marker then counts its own loss", 1, "1234r5r6r", {"WG:1", "lost:3", "lost:1"}},
      // Record 5 finds the queue full: 4 lost, and the marker is tried again with record 6.
      {"marker retried while full", 1, "12345r6r", {"WG:1", "lost:4"}},
      {"room for marker and record", 2, "1234rr5r", {"WG:1", "WG:2", "lost:2", "WG:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto queue = Subscribe(c.capacity, std::nullopt);
    std::vector<Record> seen;
    for (const char op : c.script) {
      if (op == 'r') {
        for (Record& r : Drain(queue)) seen.push_back(std::move(r));
      } else {
        wg_.Info(std::string(1, op));
      }
    }
    EXPECT_EQ(Texts(seen), c.want);
    cancels_.back()();
  }
}

TEST_F(StreamTest, LossMarkerHasOnlyTheCount) {
  const auto queue = Subscribe(1, std::nullopt);
  wg_.Info("1");
  wg_.Info("2");
  Drain(queue);
  wg_.Info("3");
  const std::vector<Record> records = Drain(queue);
  ASSERT_EQ(records.size(), 1u);
  const Record& marker = records[0];
  EXPECT_TRUE(marker.IsDropped());
  EXPECT_EQ(marker.dropped, 1u);
  EXPECT_TRUE(marker.time.IsZero());
  EXPECT_EQ(marker.level, kInfoLevel);
  EXPECT_EQ(marker.logger, "");
  EXPECT_EQ(marker.instance, "");
  EXPECT_EQ(marker.message, "");
}

TEST_F(StreamTest, CancelTwiceAndQueueStaysOpen) {
  auto [queue, cancel] = SubscribeWithOptions(base::Context(), 4, kTraceLevel, {});
  EXPECT_EQ(wg_.CurrLevel(), kTraceLevel);
  cancel();
  cancel();
  EXPECT_EQ(wg_.CurrLevel(), kInfoLevel);
  wg_.Error("after");
  EXPECT_THAT(Drain(queue), IsEmpty());
  EXPECT_FALSE(queue->Closed());
}

TEST_F(StreamTest, ContextEndRemovesTheStream) {
  auto [ctx, end] = base::WithCancel(base::Context());
  auto [queue, cancel] = SubscribeWithOptions(ctx, 4, kTraceLevel, {});
  wg_.Trace("before");
  end();
  EXPECT_EQ(wg_.CurrLevel(), kInfoLevel);
  wg_.Error("after");
  EXPECT_THAT(Texts(Drain(queue)), ElementsAre("WG:before"));
  cancel();  // harmless after the context removed it

  auto [ended_queue, ended_cancel] = SubscribeWithOptions(ctx, 4, kTraceLevel, {});
  EXPECT_EQ(wg_.CurrLevel(), kInfoLevel) << "an ended context removes the stream at once";
  wg_.Error("x");
  EXPECT_THAT(Drain(ended_queue), IsEmpty());
}

TEST_F(StreamTest, BufferSizes) {
  struct Case {
    int requested;
    std::size_t want;
  };
  for (const Case& c : {Case{0, 32}, Case{-5, 32}, Case{1, 1}, Case{100, 100}}) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(Subscribe(c.requested, std::nullopt)->Capacity(), c.want);
  }
}

TEST_F(StreamTest, LevelsOnlyForTheEmptyNameCountAsNone) {
  const auto queue = Subscribe(8, std::nullopt, {{"", kTraceLevel}});
  EXPECT_EQ(wg_.CurrLevel(), kInfoLevel);
  EXPECT_EQ(NewLogger("").CurrLevel(), kInfoLevel);
  wg_.Debug("d");
  NewLogger("").Debug("unnamed");
  wg_.Info("i");
  EXPECT_THAT(Texts(Drain(queue)), ElementsAre("WG:i"));
}

}  // namespace
}  // namespace cv::logging
