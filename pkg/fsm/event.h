// The events a state machine runs on. Owners derive their own events from Event (carrying
// whatever data their transitions need) or use EventSimple for events that are only a name.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace cv::fsm {

using State = std::string;
using EventType = std::string;

class Event {
 public:
  virtual ~Event() = default;
  // The key into a state's transition table.
  virtual EventType Type() const = 0;
  // The event as log lines show it.
  virtual std::string String() const = 0;
  // A silent event is not logged when handled.
  virtual bool Silent() const = 0;
};

// Events are shared read-only between the poster and the machine's thread.
using EventPtr = std::shared_ptr<const Event>;

// An event that is only its name.
class EventSimple : public Event {
 public:
  explicit EventSimple(EventType name) : name_(std::move(name)) {}
  EventType Type() const override { return name_; }
  std::string String() const override { return name_; }
  bool Silent() const override { return false; }

 private:
  EventType name_;
};

// The type of EventStateChanged.
inline constexpr char kStateChanged[] = "State Changed";

// Posted by the machine into its own queue after every change of state.
class EventStateChanged : public Event {
 public:
  EventStateChanged(State old_state, State new_state)
      : old_state_(std::move(old_state)), new_state_(std::move(new_state)) {}
  EventType Type() const override { return kStateChanged; }
  std::string String() const override { return kStateChanged; }
  bool Silent() const override { return true; }

  const State& old_state() const { return old_state_; }
  const State& new_state() const { return new_state_; }

 private:
  State old_state_;
  State new_state_;
};

}  // namespace cv::fsm
