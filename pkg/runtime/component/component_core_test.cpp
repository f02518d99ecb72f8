#include "pkg/runtime/component/component_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/stream.h"
#include "pkg/runtime/component/testing_util.h"

namespace cv::component {
namespace {

using testing::FakeComponent;
using testing::FakeHooks;
using testing::Recorder;

// A binding whose registrars accept every method.
Binding AcceptingBinding(base::ChanPtr<uplink::RPCAction> outbox) {
  const auto accept = [](std::string_view) { return base::Error(); };
  return {base::MakeChan<std::string>(256), std::move(outbox), accept, accept, {}};
}

class ComponentCoreTest : public testing::ComponentTest {
 protected:
  Recorder recorder_;
};

TEST_F(ComponentCoreTest, EventsRunAsTheirTypeSays) {
  struct Case {
    std::string name;
    std::string component;
    FakeHooks hooks;
    // Drives the component; notes what it sees on the recorder.
    std::function<void(FakeComponent&, Recorder&)> drive;
    std::vector<std::string> want_calls;
    std::string log_filter;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"an unknown type runs nothing, completes and the loop goes on",
       "C",
       {},
       [](FakeComponent& c, Recorder& r) {
         auto done = std::make_shared<Completion>(1);
         Event other{{"Other", "Othering"}, {}, done};
         r.Add(c.HandleEvent(other) ? "goes on" : "ends");
         r.Add(done->WaitFor(base::Duration::zero()) ? "complete" : "pending");
         auto query = std::make_shared<Completion>(1);
         c.QueryAsync(query);
         query->Wait();
       },
       {"goes on", "complete", "C.Query"},
       "",
       {}},
      {"cleanup ends the loop after an update posted before it",
       "C",
       {},
       [](FakeComponent& c, Recorder& r) {
         auto update = std::make_shared<Completion>(1);
         c.UpdateAsync(std::make_shared<const msg::Request>(), update);
         c.CleanupAsync();
         auto later = std::make_shared<Completion>(1);
         c.QueryAsync(later);
         r.Add(later->WaitFor(base::Duration::zero()) ? "later post complete" : "pending");
         r.Add(c.SetupAsync() ? "failed" : "later setup returns");
       },
       {"C.Update", "C.Cleanup", "later post complete", "later setup returns"},
       "Cleaning up",
       {"C | DEBUG | Cleaning up component"}},
      {"a failed start serves nothing and still stops",
       "C",
       {.setup =
            [](FakeComponent& c) {
              return c.RegisterUplinkMethod("M", [](const base::Context&, const msg::RawMessage&) {
                return uplink::RPCResult{};
              });
            },
        .start = [](FakeComponent&) { return base::Error::New("busy"); }},
       [](FakeComponent& c, Recorder& r) {
         auto outbox = base::MakeChan<uplink::RPCAction>(8);
         c.Init(AcceptingBinding(outbox));
         r.Add(c.SetupAsync() ? "setup failed" : "set up");
         r.Add(c.StartAsync().Message());
         auto done = std::make_shared<Completion>(1);
         c.UplinkRequestAsync({1, "r1", "M", {}, std::nullopt}, done);
         done->Wait();
         std::optional<uplink::RPCAction> reply = outbox->TryRecv();
         r.Add(reply ? std::get<uplink::RPCReplyAction>(*reply).error->message : "no reply");
         r.Add(c.CallUplink(base::Background(), "Up", {}).error().Message());
         c.StopAsync();
       },
       {"C.Setup", "set up", "C.Start", "Starting failed: busy", "component is not started",
        "component Uplink RPC is unavailable", "C.Stop"},
       "failed",
       {"C | ERROR | Starting failed: busy"}},
      {"a failed setup gives the gerund and the cause's text",
       "C",
       {.setup = [](FakeComponent&) { return base::Errorf("{}", "x"); }},
       [](FakeComponent& c, Recorder& r) { r.Add(c.SetupAsync().Message()); },
       {"C.Setup", "Setting up failed: x"},
       "failed",
       {"C | ERROR | Setting up failed: x"}},
      {"the logger name differs from the name",
       "Connectivity",
       {},
       [](FakeComponent& c, Recorder& r) {
         r.Add(c.Name());
         r.Add(c.StateName());
         auto done = std::make_shared<Completion>(1);
         c.ResetAsync(done);
         done->Wait();
       },
       {"Connectivity", "Connectivity", "Connectivity.Reset"},
       "Resetting",
       {"Conn | DEBUG | Resetting state"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeComponent> component =
        testing::MakeFake(context_, c.component, &recorder_, c.hooks);
    (void)lines_.Take();
    c.drive(*component, recorder_);
    EXPECT_EQ(recorder_.Take(), c.want_calls);
    if (!c.log_filter.empty()) {
      EXPECT_EQ(lines_.Matching(c.log_filter), c.want_lines);
    }
    component.reset();
    (void)recorder_.Take();
  }
}

TEST_F(ComponentCoreTest, LastReleaseCleansUpUnlessCleanedUp) {
  struct Case {
    std::string name;
    bool cleaned_before;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"never cleaned up", false, {"C.Cleanup"}},
      {"cleaned up before", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeComponent> component = testing::MakeFake(context_, "C", &recorder_);
    if (c.cleaned_before) {
      component->CleanupAsync();
      (void)recorder_.Take();
    }
    component.reset();
    EXPECT_EQ(recorder_.Take(), c.want);
  }
}

TEST_F(ComponentCoreTest, WaitingForItsOwnLoopPanics) {
  std::string caught;
  std::shared_ptr<FakeComponent> component =
      testing::MakeFake(context_, "C", &recorder_, {.query = [&](FakeComponent& c) {
                          try {
                            c.StopAsync();
                          } catch (const logging::LoggedPanic& e) {
                            caught = e.what();
                          }
                        }});
  auto done = std::make_shared<Completion>(1);
  component->QueryAsync(done);
  done->Wait();
  EXPECT_EQ(caught, "component C cannot wait for its own loop: Stop");
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{"C.Query"});
}

TEST_F(ComponentCoreTest, MissingContextPanics) {
  EXPECT_THROW(testing::MakeFake(nullptr, "C"), logging::LoggedPanic);
  EXPECT_EQ(lines_.Matching("no context"),
            std::vector<std::string>{"C | PANIC | no context for component C"});
}

TEST_F(ComponentCoreTest, RecordsCarryTheProfilesSubject) {
  auto context = runshared::NewContext("1000", "work", "Work", "ctrl.example", 40000, {},
                                       runshared::testing::PathsIn(dir_.path()));
  ASSERT_TRUE(context.ok()) << context.error().Message();
  auto [mine, cancel_mine] =
      logging::SubscribeWithOptions(base::Context(), 16, logging::kDebugLevel, {}, "1000");
  auto [other, cancel_other] =
      logging::SubscribeWithOptions(base::Context(), 16, logging::kDebugLevel, {}, "1001");
  FakeComponent component(*context, "C", "CLOG", &recorder_, {});
  component.log().Info("hello");
  cancel_mine();
  cancel_other();
  std::optional<logging::Record> record = mine->TryRecv();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->logger, "CLOG");
  EXPECT_EQ(record->subject, "1000");
  EXPECT_EQ(record->message, "hello");
  EXPECT_FALSE(other->TryRecv()) << "another user's stream";
}

TEST_F(ComponentCoreTest, OwnWorkRunsOnTheLoop) {
  std::thread::id loop_thread;
  std::vector<std::thread::id> ran_on;
  std::vector<int> items;
  std::latch posted(1);
  std::latch watched(3);
  std::latch fired(1);
  std::shared_ptr<FakeComponent> component = testing::MakeFake(
      context_, "C", nullptr,
      {.query = [&](FakeComponent&) { loop_thread = std::this_thread::get_id(); }});
  auto done = std::make_shared<Completion>(1);
  component->QueryAsync(done);
  done->Wait();

  auto queue = base::MakeChan<int>(4);
  ASSERT_TRUE(queue->TrySend(1));
  component->Post([&] {
    ran_on.push_back(std::this_thread::get_id());
    // Watched from the loop; the item already waiting is drained too.
    component->Watch<int>(queue, [&](int item) {
      ran_on.push_back(std::this_thread::get_id());
      items.push_back(item);
      watched.count_down();
    });
    posted.count_down();
  });
  posted.wait();
  ASSERT_TRUE(queue->TrySend(2));
  ASSERT_TRUE(queue->TrySend(3));
  watched.wait();
  std::shared_ptr<base::Timer> timer = component->AfterFunc(std::chrono::milliseconds(1), [&] {
    ran_on.push_back(std::this_thread::get_id());
    fired.count_down();
  });
  fired.wait();

  EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(5, loop_thread));
  component.reset();
  // Unhooked at the end: the queue outlives the component quietly.
  EXPECT_TRUE(queue->TrySend(4));
}

}  // namespace
}  // namespace cv::component
