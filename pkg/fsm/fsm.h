// FSM: a table-driven state machine. The owner declares named states with their transitions and
// optional enter and exit functions, then feeds events into the machine's queue; the machine
// runs one event at a time on the owner's thread (HandleEvent or HandleEvents). Any thread may
// post events (AddEvent) and read the state; building happens before the owner starts.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "logging/level.h"
#include "logging/logger.h"
#include "pkg/fsm/event.h"
#include "pkg/fsm/event_queue.h"

namespace cv::fsm {

// The capacity of a machine's event queue.
inline constexpr std::size_t kEventQueueCapacity = 128;

using Action = std::function<void()>;
using EnterFunc = std::function<void()>;
using ExitFunc = std::function<void()>;

// What a transition function decides: the next state (empty: stay) and an action to run after
// the switch (none: nothing to do). An action is dropped when the state does not change.
struct Transition {
  State next;
  Action action;
};
using TransitionFunc = std::function<Transition(const Event& event)>;

// The levels of the machine's event lines ("<<"), action lines (LogAction) and state-change
// lines ("->").
struct LogLevels {
  logging::Level events = logging::kDebugLevel;
  logging::Level actions = logging::kDebugLevel;
  logging::Level state_changes = logging::kDebugLevel;
};

// "invalid state '%s'": a transition named a state that was never declared.
class ErrInvalidState : public base::ErrorPayload {
 public:
  explicit ErrInvalidState(State state) : state_(std::move(state)) {}
  std::string Message() const override;
  const State& state() const { return state_; }

 private:
  State state_;
};

// "unhandled event '%s' in state '%s'": the state has no transition for the event.
class ErrUnhandledEvent : public base::ErrorPayload {
 public:
  ErrUnhandledEvent(EventPtr event, State state)
      : event_(std::move(event)), state_(std::move(state)) {}
  std::string Message() const override;
  const EventPtr& event() const { return event_; }
  const State& state() const { return state_; }

 private:
  EventPtr event_;
  State state_;
};

// "no initial state": HandleEvent on a machine without a current state.
extern const base::Error ErrNoInitialState;

class FSM;

// A declared state. Declaring a name again gives the same description, so handlers of both
// declarations accumulate; a later handler for the same event type replaces the earlier one.
class StateDescr {
 public:
  StateDescr(const StateDescr&) = delete;
  StateDescr& operator=(const StateDescr&) = delete;

  StateDescr& OnEnter(EnterFunc fn);
  StateDescr& OnExit(ExitFunc fn);
  StateDescr& On(const EventType& type, TransitionFunc fn);
  StateDescr& OnMultiple(std::span<const EventType> types, TransitionFunc fn);
  StateDescr& OnMultiple(std::initializer_list<EventType> types, TransitionFunc fn) {
    return OnMultiple(std::span<const EventType>(types.begin(), types.size()), std::move(fn));
  }
  // Each given event type stays in this state without action.
  template <class... Types>
  StateDescr& Ignore(const Types&... types) {
    (IgnoreOne(EventType(types)), ...);
    return *this;
  }
  // Events without a transition are swallowed instead of failing.
  StateDescr& IgnoreOtherEvents();

  const State& String() const { return name_; }
  const State& Type() const { return name_; }

 private:
  friend class FSM;
  StateDescr(State name, base::SharedMutex& mu) : name_(std::move(name)), mu_(mu) {}
  void IgnoreOne(const EventType& type);

  const State name_;
  base::SharedMutex& mu_;  // the machine's lock, which guards everything below
  EnterFunc on_enter_;
  ExitFunc on_exit_;
  std::map<EventType, TransitionFunc, std::less<>> transitions_;
  bool ignore_unhandled_events_ = false;
};

class FSM {
 public:
  FSM();
  FSM(const FSM&) = delete;
  FSM& operator=(const FSM&) = delete;

  // Building, before the owner starts feeding events.
  FSM& Logger(logging::Logger logger);
  FSM& LogLevels(fsm::LogLevels levels);
  // Declares the state and makes it the initial and current state.
  StateDescr& InitialState(const fsm::State& name);
  StateDescr& RegularState(const fsm::State& name);
  StateDescr& TerminalState(const fsm::State& name);

  // Queues the event. From any other thread it waits while the queue is full; from the thread
  // that drives the machine (the last to call HandleEvent) it never waits, so a handler can post
  // to its own machine.
  void AddEvent(EventPtr event);
  // The queue, for owners with a loop of their own: they receive from it, handle "State
  // Changed" events themselves and pass every other event to HandleEvent.
  EventQueue& EventChannel() { return queue_; }

  // Runs one event on the calling thread, which becomes the machine's thread. Returns the state
  // after the event, or the state in which it failed and the error.
  std::pair<fsm::State, base::Error> HandleEvent(const EventPtr& event);
  // Receives and runs events until the terminal state is current.
  void HandleEvents();

  // The current state's name; empty when there is none.
  fsm::State State() const;
  // Whether the current state is the terminal state (also when neither exists).
  bool HasTerminated() const;

  // Lines for owners, naming the current state; nothing without a logger.
  // "State %s >> Action %s" at the actions level.
  void LogAction(std::string_view text);
  template <class... Args>
  void LogActionf(fmt::format_string<Args...> format, Args&&... args) {
    LogAction(fmt::format(format, std::forward<Args>(args)...));
  }
  // "State %s !! Error: %s" at level error.
  void LogError(const base::Error& err);
  template <class... Args>
  void LogErrorf(fmt::format_string<Args...> format, Args&&... args) {
    LogError(base::Errorf(format, std::forward<Args>(args)...));
  }
  // "State %s !! Info: %s" at level info.
  void LogInfo(std::string_view text);
  template <class... Args>
  void LogInfof(fmt::format_string<Args...> format, Args&&... args) {
    LogInfo(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  // What the owner's log lines need, read under the lock and used after it.
  struct LineContext {
    logging::Logger logger;
    fsm::LogLevels levels;
    fsm::State state;
  };
  LineContext CurrentLineContext() const;
  StateDescr& DeclareLocked(const fsm::State& name) REQUIRES(mu_);

  mutable base::SharedMutex mu_;  // guards everything below but the queue and the thread id
  std::map<fsm::State, std::unique_ptr<StateDescr>, std::less<>> states_ GUARDED_BY(mu_);
  StateDescr* terminal_ GUARDED_BY(mu_) = nullptr;
  StateDescr* current_ GUARDED_BY(mu_) = nullptr;
  logging::Logger logger_ GUARDED_BY(mu_);  // writes nothing until Logger() sets one
  fsm::LogLevels levels_ GUARDED_BY(mu_);

  EventQueue queue_{kEventQueueCapacity};
  std::atomic<std::thread::id> owner_thread_;
};

// An empty machine: no states, no logger, every line at debug.
std::unique_ptr<FSM> New();

}  // namespace cv::fsm
