#include "pkg/events/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "logging/config.h"
#include "logging/test_capture.h"

namespace cv::events {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

Event Named(std::string type) { return Event{std::move(type), "", {}, nullptr}; }

std::vector<std::string> Types(base::Chan<Event>& queue) {
  std::vector<std::string> types;
  while (std::optional<Event> event = queue.TryRecv()) types.push_back(event->type);
  return types;
}

class Counter : public Payload {
 public:
  explicit Counter(int n) : n_(n) {}
  base::Json ToJson() const override { return {{"count", n_}}; }

 private:
  int n_;
};

class Labelled : public Counter {
 public:
  using Counter::Counter;
  std::string LogString() const override { return "a labelled counter"; }
};

TEST(Bus, FullSubscriberLosesEventsAlone) {
  auto bus = NewBus();
  auto [idle, unsubscribe_idle] = bus->Subscribe(base::Context(), 0);
  auto [roomy, unsubscribe_roomy] = bus->Subscribe(base::Context(), 64);
  EXPECT_EQ(idle->Capacity(), 32u);

  for (int i = 0; i < 40; ++i) bus->PublishAsync(Named("e" + std::to_string(i)));

  std::vector<std::string> idle_types = Types(*idle);
  ASSERT_EQ(idle_types.size(), 32u);
  EXPECT_EQ(idle_types.front(), "e0");
  EXPECT_EQ(idle_types.back(), "e31");
  EXPECT_EQ(Types(*roomy).size(), 40u);
}

TEST(Bus, TimestampsArriveInUTC) {
  auto bus = NewBus();
  auto [queue, unsubscribe] = bus->Subscribe(base::Context(), 0);
  const base::Time noon_plus_two = base::Time::FromUnix(1700000000, 250).InOffset(2 * 3600);

  const base::Time before = base::Time::Now();
  bus->PublishAsync(Named("unstamped"));
  const base::Time after = base::Time::Now();
  bus->PublishAsync(Event{"stamped", "", noon_plus_two, nullptr});

  std::optional<Event> unstamped = queue->TryRecv();
  ASSERT_TRUE(unstamped.has_value());
  EXPECT_EQ(unstamped->timestamp.OffsetSeconds(), 0);
  EXPECT_GE(unstamped->timestamp, before);
  EXPECT_LE(unstamped->timestamp, after);

  std::optional<Event> stamped = queue->TryRecv();
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->timestamp, noon_plus_two);
  EXPECT_EQ(stamped->timestamp.OffsetSeconds(), 0);
  EXPECT_EQ(base::FormatRFC3339Nano(stamped->timestamp), "2023-11-14T22:13:20.00000025Z");
}

TEST(Bus, EverySubscriberGetsEventsWithOrWithoutSubject) {
  auto bus = NewBus();
  auto [first, unsubscribe_first] = bus->Subscribe(base::Context(), 0);
  auto [second, unsubscribe_second] = bus->Subscribe(base::Context(), 0);
  bus->PublishAsync(Event{"profile.created", "1000", {}, nullptr});
  bus->PublishAsync(Named("agent.info.updated"));
  for (base::Chan<Event>* queue : {first.get(), second.get()}) {
    EXPECT_THAT(Types(*queue), ElementsAre("profile.created", "agent.info.updated"));
  }
}

TEST(Event, JsonForm) {
  const base::Time stamp = base::Time::FromUnix(1700000000, 5);
  struct Case {
    const char* name;
    Event event;
    const char* want;
  };
  const Case cases[] = {
      {"only type and timestamp",
       {"runtime.status.changed", "", stamp, nullptr},
       R"({"type":"runtime.status.changed","timestamp":"2023-11-14T22:13:20.000000005Z"})"},
      {"subject and payload",
       {"profile.used", "1000", stamp, std::make_shared<Counter>(3)},
       R"({"type":"profile.used","subject":"1000","timestamp":"2023-11-14T22:13:20.000000005Z","payload":{"count":3}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::Json(c.event).dump(), c.want);
  }
}

TEST(Event, LogString) {
  EXPECT_EQ(Named("x").LogString(), "<nil>");
  EXPECT_EQ((Event{"x", "", {}, std::make_shared<Counter>(7)}.LogString()), R"({"count":7})");
  EXPECT_EQ((Event{"x", "", {}, std::make_shared<Labelled>(7)}.LogString()), "a labelled counter");
}

TEST(Bus, UnsubscribeStopsDeliveryAndLeavesTheQueueOpen) {
  auto bus = NewBus();
  auto [by_call, unsubscribe] = bus->Subscribe(base::Context(), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto [by_context, unused] = bus->Subscribe(ctx, 0);
  auto [ended, ended_cancel] = base::WithCancel(base::Context());
  ended_cancel();
  auto [already_ended, unused_too] = bus->Subscribe(ended, 0);

  bus->PublishAsync(Named("before"));
  unsubscribe();
  unsubscribe();  // harmless
  cancel();
  bus->PublishAsync(Named("after"));

  EXPECT_THAT(Types(*by_call), ElementsAre("before"));
  EXPECT_THAT(Types(*by_context), ElementsAre("before"));
  EXPECT_TRUE(Types(*already_ended).empty());
  for (base::Chan<Event>* queue : {by_call.get(), by_context.get(), already_ended.get()}) {
    EXPECT_FALSE(queue->Closed());
  }
}

TEST(Bus, UnsubscribeAfterTheBusIsGone) {
  auto bus = NewBus();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto [queue, unsubscribe] = bus->Subscribe(ctx, 0);
  bus.reset();
  unsubscribe();
  cancel();
}

TEST(Bus, ProcessWideBus) {
  auto [queue, unsubscribe] = Subscribe(base::Context(), 0);
  PublishAsync(Named("agent.info.updated"));
  EXPECT_THAT(Types(*queue), ElementsAre("agent.info.updated"));
  unsubscribe();
}

// Subscribers come and go while several threads publish; each publisher's events reach a
// subscriber in the order published.
TEST(Bus, ConcurrentPublishers) {
  constexpr int kPublishers = 4;
  constexpr int kEvents = 200;
  auto bus = NewBus();
  auto [queue, unsubscribe] = bus->Subscribe(base::Context(), kPublishers * kEvents);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&bus, p] {
      for (int i = 0; i < kEvents; ++i) {
        bus->PublishAsync(Event{std::to_string(p), "", {}, std::make_shared<Counter>(i)});
      }
    });
  }
  threads.emplace_back([&bus] {
    for (int i = 0; i < 50; ++i) {
      auto [ctx, cancel] = base::WithCancel(base::Context());
      auto [extra, unsubscribe_extra] = bus->Subscribe(ctx, 1);
      if (i % 2 == 0) cancel();
      unsubscribe_extra();
    }
  });
  for (std::thread& thread : threads) thread.join();

  std::vector<int> next(kPublishers, 0);
  int received = 0;
  while (std::optional<Event> event = queue->TryRecv()) {
    const int publisher = std::stoi(event->type);
    EXPECT_EQ(event->payload->ToJson()["count"], next[publisher]++);
    ++received;
  }
  EXPECT_EQ(received, kPublishers * kEvents);
}

// The bus is made before logging is configured, as the process-wide bus is, and must still
// write through the configuration installed afterwards (here: the console into a file).
TEST(Bus, LogsThroughTheConfigurationInstalledAfterIt) {
  auto bus = NewBus();
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevelOverrides({{"Events", logging::kDebugLevel}})});

  auto [queue, unsubscribe] = bus->Subscribe(base::Context(), 0);
  bus->PublishAsync(Named("profile.deleted"));
  bus->PublishAsync(Event{"profile.used", "", {}, std::make_shared<Labelled>(1)});
  unsubscribe();
  unsubscribe();
  logging::SetLevelOverride("Events", logging::kInfoLevel);
  bus->PublishAsync(Named("not.logged"));

  std::vector<std::string> lines = logging::test::LinesWithoutTime(capture.Console());
  ASSERT_EQ(lines.size(), 4u) << capture.Console();
  EXPECT_THAT(lines[0], EndsWith(" | Subscriber registered (id=0, buffer=32, total=1)"));
  EXPECT_THAT(lines[1], EndsWith(" | Event profile.deleted: <nil>"));
  EXPECT_THAT(lines[2], EndsWith(" | Event profile.used: a labelled counter"));
  EXPECT_THAT(lines[3], EndsWith(" | Subscriber unregistered (id=0, total=0)"));
  for (const std::string& line : lines) EXPECT_THAT(line, StartsWith("DEBUG | Events"));
}

}  // namespace
}  // namespace cv::events
