#include "pkg/fsm/fsm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/ready_signal.h"
#include "logging/config.h"
#include "logging/stream.h"
#include "logging/test_hooks.h"

namespace cv::fsm {
namespace {

EventPtr Simple(const std::string& name) { return std::make_shared<EventSimple>(name); }

// The events left in the machine's queue, as "type" or "State Changed A->B".
std::vector<std::string> Drain(FSM& fsm) {
  std::vector<std::string> out;
  while (EventPtr event = fsm.EventChannel().TryRecv()) {
    if (auto* changed = dynamic_cast<const EventStateChanged*>(event.get())) {
      out.push_back(
          fmt::format("{} {}->{}", event->Type(), changed->old_state(), changed->new_state()));
    } else {
      out.push_back(event->Type());
    }
  }
  return out;
}

struct Line {
  logging::Level level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& line) {
    return os << line.level.String() << " " << line.message;
  }
};

// Every record of the logger "FSM" while it exists, through a live log stream that wants all
// levels. Logging is configured once per process with the console on /dev/null.
class LogCapture {
 public:
  LogCapture() {
    static const bool configured = [] {
      logging::InitLogger({logging::test::WithConsoleFd(open("/dev/null", O_WRONLY)),
                           logging::WithLevel(logging::kInfoLevel)});
      return true;
    }();
    (void)configured;
    std::tie(records_, cancel_) =
        logging::SubscribeWithOptions(base::Context::Background(), 1024, logging::kSillyLevel, {});
  }
  ~LogCapture() { cancel_(); }

  std::vector<Line> Take() {
    std::vector<Line> lines;
    while (std::optional<logging::Record> record = records_->TryRecv()) {
      if (record->logger == "FSM") lines.push_back({record->level, record->message});
    }
    return lines;
  }

 private:
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
};

// A -> B on "go", with every kind of transition the table allows in A.
struct Machine {
  std::unique_ptr<FSM> fsm = New();
  std::vector<std::string> calls;

  Machine() {
    fsm->InitialState("A")
        .OnExit([this] { calls.push_back("exit A in " + fsm->State()); })
        .On("go",
            [this](const Event&) {
              return Transition{"B", [this] { calls.push_back("action in " + fsm->State()); }};
            })
        .On("stay",
            [this](const Event&) {
              return Transition{"A", [this] { calls.push_back("stay action"); }};
            })
        .On("keep",
            [this](const Event&) {
              return Transition{"", [this] { calls.push_back("keep action"); }};
            })
        .On("lost",
            [](const Event&) {
              return Transition{"Nowhere", nullptr};
            })
        .Ignore("noise", "chatter");
    fsm->RegularState("B").OnEnter([this] { calls.push_back("enter B in " + fsm->State()); });
  }
};

TEST(FSM, HandleEventOutcomes) {
  struct Case {
    const char* name;
    const char* event;
    State want_state;
    const char* want_error;  // empty: success
    std::vector<std::string> want_calls;
    std::vector<std::string> want_queued;
  };
  const Case cases[] = {
      {"change runs exit, enter, then the action after the switch",
       "go",
       "B",
       "",
       {"exit A in A", "enter B in A", "action in B"},
       {"State Changed A->B"}},
      {"the current state as next drops the action", "stay", "A", "", {}, {}},
      {"an empty next state drops the action", "keep", "A", "", {}, {}},
      {"an undeclared state fails and stays", "lost", "A", "invalid state 'Nowhere'", {}, {}},
      {"no transition fails", "bogus", "A", "unhandled event 'bogus' in state 'A'", {}, {}},
      {"an ignored event is a no-op", "chatter", "A", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    auto [state, err] = m.fsm->HandleEvent(Simple(c.event));
    EXPECT_EQ(state, c.want_state);
    EXPECT_EQ(err ? err.Message() : "", c.want_error);
    EXPECT_EQ(m.fsm->State(), c.want_state);
    EXPECT_EQ(m.calls, c.want_calls);
    EXPECT_EQ(Drain(*m.fsm), c.want_queued);
  }
}

TEST(FSM, TypedErrors) {
  Machine m;
  base::Error lost = m.fsm->HandleEvent(Simple("lost")).second;
  ASSERT_NE(lost.As<ErrInvalidState>(), nullptr);
  EXPECT_EQ(lost.As<ErrInvalidState>()->state(), "Nowhere");

  EventPtr bogus = Simple("bogus");
  base::Error unhandled = m.fsm->HandleEvent(bogus).second;
  ASSERT_NE(unhandled.As<ErrUnhandledEvent>(), nullptr);
  EXPECT_EQ(unhandled.As<ErrUnhandledEvent>()->event(), bogus);
  EXPECT_EQ(unhandled.As<ErrUnhandledEvent>()->state(), "A");
}

TEST(FSM, WithoutInitialState) {
  auto fsm = New();
  fsm->RegularState("A").IgnoreOtherEvents();
  auto [state, err] = fsm->HandleEvent(Simple("go"));
  EXPECT_EQ(state, "");
  EXPECT_TRUE(err.Is(ErrNoInitialState));
  EXPECT_EQ(err.Message(), "no initial state");
  EXPECT_EQ(fsm->State(), "");
}

TEST(FSM, StateChangedEventIsIgnored) {
  Machine m;
  auto [state, err] = m.fsm->HandleEvent(std::make_shared<EventStateChanged>("A", "B"));
  EXPECT_EQ(state, "");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(m.fsm->State(), "A");
}

TEST(FSM, RedeclaringAStateAccumulatesAndLaterHandlersReplace) {
  auto fsm = New();
  fsm->InitialState("A").On("one", [](const Event&) { return Transition{"X", nullptr}; });
  fsm->RegularState("A")
      .On("two",
          [](const Event&) {
            return Transition{"B", nullptr};
          })
      .On("one", [](const Event&) {
        return Transition{"B", nullptr};
      });
  fsm->RegularState("B").OnMultiple({"back", "again"}, [](const Event&) {
    return Transition{"A", nullptr};
  });

  EXPECT_EQ(fsm->HandleEvent(Simple("one")).first, "B");  // the replaced "X" would fail
  EXPECT_EQ(fsm->HandleEvent(Simple("again")).first, "A");
  EXPECT_EQ(fsm->HandleEvent(Simple("two")).first, "B");
  EXPECT_EQ(fsm->HandleEvent(Simple("back")).first, "A");
}

TEST(FSM, IgnoreOtherEventsSwallowsUnknownEvents) {
  auto fsm = New();
  fsm->InitialState("Done").IgnoreOtherEvents();
  auto [state, err] = fsm->HandleEvent(Simple("anything"));
  EXPECT_EQ(state, "Done");
  EXPECT_TRUE(err.ok());
}

TEST(FSM, HasTerminated) {
  struct Case {
    const char* name;
    const char* initial;   // empty: none
    const char* terminal;  // empty: none
    bool want;
  };
  const Case cases[] = {
      {"neither state", "", "", true},
      {"only a terminal state", "", "End", false},
      {"only an initial state", "Start", "", false},
      {"initial is terminal", "End", "End", true},
      {"initial before terminal", "Start", "End", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fsm = New();
    if (*c.initial) fsm->InitialState(c.initial);
    if (*c.terminal) fsm->TerminalState(c.terminal);
    EXPECT_EQ(fsm->HasTerminated(), c.want);
  }
}

TEST(FSM, StateChangedQueuesBehindEarlierEvents) {
  Machine m;
  m.fsm->AddEvent(Simple("first"));
  m.fsm->AddEvent(Simple("second"));
  m.fsm->HandleEvent(Simple("go"));
  EXPECT_EQ(Drain(*m.fsm), (std::vector<std::string>{"first", "second", "State Changed A->B"}));
}

TEST(FSM, HandleEventsRunsUntilTerminalAndLeavesTheRest) {
  auto fsm = New();
  fsm->InitialState("A").On("go", [](const Event&) { return Transition{"B", nullptr}; });
  fsm->RegularState("B").On("stop", [](const Event&) { return Transition{"End", nullptr}; });
  fsm->TerminalState("End").IgnoreOtherEvents();
  for (const char* name : {"go", "stop", "late"}) fsm->AddEvent(Simple(name));
  fsm->HandleEvents();
  EXPECT_EQ(fsm->State(), "End");
  // Each "State Changed" was queued behind the events already waiting.
  EXPECT_EQ(Drain(*fsm),
            (std::vector<std::string>{"late", "State Changed A->B", "State Changed B->End"}));
}

// The machine's own thread posts into its full queue, from a handler and through the "State
// Changed" event, without waiting on itself; order is kept.
TEST(FSM, OwnThreadPostsIntoFullQueue) {
  auto fsm = New();
  FSM* machine = fsm.get();
  fsm->InitialState("A").On("go", [machine](const Event&) {
    machine->AddEvent(Simple("from handler"));
    return Transition{"B", [machine] { machine->AddEvent(Simple("from action")); }};
  });
  fsm->RegularState("B").IgnoreOtherEvents();
  for (std::size_t i = 0; i < kEventQueueCapacity; ++i) fsm->AddEvent(Simple("filler"));
  ASSERT_EQ(fsm->EventChannel().Size(), kEventQueueCapacity);

  auto [state, err] = fsm->HandleEvent(Simple("go"));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(state, "B");
  fsm->AddEvent(Simple("from owner loop"));  // the same thread, outside a handler

  std::vector<std::string> queued = Drain(*fsm);
  ASSERT_EQ(queued.size(), kEventQueueCapacity + 4);
  EXPECT_EQ(std::vector<std::string>(queued.begin() + kEventQueueCapacity, queued.end()),
            (std::vector<std::string>{"from handler", "from action", "State Changed A->B",
                                      "from owner loop"}));
}

// An owner that serves other queues too is woken by every event posted, by the machine itself
// or by another thread, until it stops watching.
TEST(FSM, WatchersOfTheQueueAreWoken) {
  auto fsm = New();
  fsm->InitialState("A").IgnoreOtherEvents();
  auto signal = std::make_shared<base::ReadySignal>();
  fsm->EventChannel().Watch(signal);
  fsm->EventChannel().Watch(signal);
  std::thread poster([&] { fsm->AddEvent(Simple("other thread")); });
  signal->Wait();
  poster.join();
  fsm->EventChannel().Post(Simple("own post"));
  signal->Wait();
  EXPECT_EQ(Drain(*fsm), (std::vector<std::string>{"other thread", "own post"}));
  fsm->EventChannel().Unwatch(signal);
  fsm->AddEvent(Simple("unwatched"));
  auto other = std::make_shared<base::ReadySignal>();
  fsm->EventChannel().Watch(other);
  fsm->AddEvent(Simple("watched by the other"));
  other->Wait();
  EXPECT_EQ(Drain(*fsm).size(), 2u);
}

// An "ext" event that shows its sequence number.
class Numbered : public EventSimple {
 public:
  explicit Numbered(int n) : EventSimple("ext"), n_(n) {}
  std::string String() const override { return std::to_string(n_); }

 private:
  int n_;
};

// Another thread's AddEvent waits for room, its events stay in order, and the owner, posting to
// itself on every event, never blocks.
TEST(FSM, OtherThreadsWaitForRoomWhileTheOwnerPostsFreely) {
  constexpr int kEvents = 1000;
  auto fsm = New();
  FSM* machine = fsm.get();
  std::vector<std::string> seen;  // only the owner thread touches it
  fsm->InitialState("Run")
      .On("ext",
          [&seen, machine](const Event& event) {
            seen.push_back(event.String());
            machine->AddEvent(Simple("echo"));
            return Transition{};
          })
      .On("echo", [](const Event&) { return Transition{}; })
      .On("stop", [](const Event&) {
        return Transition{"End", nullptr};
      });
  fsm->TerminalState("End").IgnoreOtherEvents();

  std::thread owner([machine] { machine->HandleEvents(); });
  std::thread producer([machine] {
    for (int i = 0; i < kEvents; ++i) machine->AddEvent(std::make_shared<Numbered>(i));
    machine->AddEvent(Simple("stop"));
  });
  producer.join();
  owner.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], std::to_string(i));
  EXPECT_EQ(fsm->State(), "End");
}

TEST(FSM, LogLines) {
  LogCapture capture;
  Machine m;
  m.fsm->Logger(logging::NewLogger("FSM"))
      .LogLevels({logging::kInfoLevel, logging::kWarnLevel, logging::kTraceLevel});

  m.fsm->HandleEvent(Simple("bogus"));
  m.fsm->HandleEvent(Simple("lost"));
  m.fsm->HandleEvent(Simple("stay"));
  m.fsm->HandleEvent(std::make_shared<EventStateChanged>("A", "B"));
  m.fsm->HandleEvent(Simple("go"));
  m.fsm->LogAction("connect");
  m.fsm->LogActionf("dial {} of {}", 1, 3);
  m.fsm->LogError(base::Error::New("refused"));
  m.fsm->LogErrorf("dial {}: {}", "peer", base::Error::New("timeout"));
  m.fsm->LogInfo("waiting");
  m.fsm->LogInfof("retry in {}s", 5);

  const logging::Level info = logging::kInfoLevel, warn = logging::kWarnLevel,
                       error = logging::kErrorLevel, trace = logging::kTraceLevel;
  EXPECT_EQ(capture.Take(), (std::vector<Line>{
                                {info, "State A << Event bogus"},
                                {error, "State A !! unhandled event 'bogus' in state 'A'"},
                                {info, "State A << Event lost"},
                                {error, "State A !! invalid state 'Nowhere'"},
                                {info, "State A << Event stay"},
                                {info, "State A << Event go"},
                                {trace, "State A -> State B"},
                                {warn, "State B >> Action connect"},
                                {warn, "State B >> Action dial 1 of 3"},
                                {error, "State B !! Error: refused"},
                                {error, "State B !! Error: dial peer: timeout"},
                                {info, "State B !! Info: waiting"},
                                {info, "State B !! Info: retry in 5s"},
                            }));
}

TEST(FSM, SilentEventsAndMachinesWithoutLoggerWriteNothing) {
  LogCapture capture;
  Machine quiet;  // no logger
  quiet.fsm->HandleEvent(Simple("go"));
  quiet.fsm->HandleEvent(Simple("bogus"));
  quiet.fsm->LogError(base::Error::New("refused"));
  quiet.fsm->LogAction("connect");
  quiet.fsm->LogInfo("waiting");

  class SilentGo : public Event {
   public:
    EventType Type() const override { return "go"; }
    std::string String() const override { return "go"; }
    bool Silent() const override { return true; }
  };
  Machine logged;
  logged.fsm->Logger(logging::NewLogger("FSM"));
  logged.fsm->HandleEvent(std::make_shared<SilentGo>());
  EXPECT_EQ(capture.Take(), (std::vector<Line>{{logging::kDebugLevel, "State A -> State B"}}));
}

}  // namespace
}  // namespace cv::fsm
