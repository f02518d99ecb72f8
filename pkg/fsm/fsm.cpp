#include "pkg/fsm/fsm.h"

#include "base/mutex.h"

namespace cv::fsm {

const base::Error ErrNoInitialState = base::Error::New("no initial state");

std::string ErrInvalidState::Message() const { return fmt::format("invalid state '{}'", state_); }

std::string ErrUnhandledEvent::Message() const {
  return fmt::format("unhandled event '{}' in state '{}'", event_->String(), state_);
}

StateDescr& StateDescr::OnEnter(EnterFunc fn) {
  base::MutexLock lock(mu_);
  on_enter_ = std::move(fn);
  return *this;
}

StateDescr& StateDescr::OnExit(ExitFunc fn) {
  base::MutexLock lock(mu_);
  on_exit_ = std::move(fn);
  return *this;
}

StateDescr& StateDescr::On(const EventType& type, TransitionFunc fn) {
  base::MutexLock lock(mu_);
  transitions_[type] = std::move(fn);
  return *this;
}

StateDescr& StateDescr::OnMultiple(std::span<const EventType> types, TransitionFunc fn) {
  base::MutexLock lock(mu_);
  for (const EventType& type : types) transitions_[type] = fn;
  return *this;
}

void StateDescr::IgnoreOne(const EventType& type) {
  base::MutexLock lock(mu_);
  transitions_[type] = [](const Event&) { return Transition{}; };
}

StateDescr& StateDescr::IgnoreOtherEvents() {
  base::MutexLock lock(mu_);
  ignore_unhandled_events_ = true;
  return *this;
}

FSM::FSM() = default;

std::unique_ptr<FSM> New() { return std::make_unique<FSM>(); }

FSM& FSM::Logger(logging::Logger logger) {
  base::MutexLock lock(mu_);
  logger_ = std::move(logger);
  return *this;
}

FSM& FSM::LogLevels(fsm::LogLevels levels) {
  base::MutexLock lock(mu_);
  levels_ = levels;
  return *this;
}

StateDescr& FSM::DeclareLocked(const fsm::State& name) {
  auto it = states_.find(name);
  if (it == states_.end()) {
    it = states_.emplace(name, std::unique_ptr<StateDescr>(new StateDescr(name, mu_))).first;
  }
  return *it->second;
}

StateDescr& FSM::InitialState(const fsm::State& name) {
  base::MutexLock lock(mu_);
  StateDescr& state = DeclareLocked(name);
  current_ = &state;
  return state;
}

StateDescr& FSM::RegularState(const fsm::State& name) {
  base::MutexLock lock(mu_);
  return DeclareLocked(name);
}

StateDescr& FSM::TerminalState(const fsm::State& name) {
  base::MutexLock lock(mu_);
  StateDescr& state = DeclareLocked(name);
  terminal_ = &state;
  return state;
}

void FSM::AddEvent(EventPtr event) {
  if (owner_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    queue_.Post(std::move(event));
  } else {
    queue_.Send(std::move(event));
  }
}

std::pair<State, base::Error> FSM::HandleEvent(const EventPtr& event) {
  owner_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);

  // One consistent view of the configuration; handlers then run without the lock.
  StateDescr* current = nullptr;
  logging::Logger logger;
  fsm::LogLevels levels;
  bool ignore_unhandled = false;
  TransitionFunc transition;
  {
    base::ReaderLock lock(mu_);
    current = current_;
    if (current != nullptr) {
      logger = logger_;
      levels = levels_;
      ignore_unhandled = current->ignore_unhandled_events_;
      if (auto it = current->transitions_.find(event->Type()); it != current->transitions_.end()) {
        transition = it->second;
      }
    }
  }
  if (current == nullptr) return {"", ErrNoInitialState};
  if (event->Type() == kStateChanged) return {"", {}};  // the owner's loop handles these
  const fsm::State& old_name = current->name_;

  if (!event->Silent()) {
    logger.Logf(levels.events, "State {} << Event {}", old_name, event->String());
  }

  Transition next;
  if (transition) {
    next = transition(*event);
  } else if (!ignore_unhandled) {
    base::Error err = base::Error::From(std::make_shared<ErrUnhandledEvent>(event, old_name));
    logger.Logf(logging::kErrorLevel, "State {} !! {}", old_name, err);
    return {old_name, err};
  }

  if (next.next.empty() || next.next == old_name) return {old_name, {}};

  StateDescr* target = nullptr;
  {
    base::ReaderLock lock(mu_);
    if (auto it = states_.find(next.next); it != states_.end()) target = it->second.get();
  }
  if (target == nullptr) {
    base::Error err = base::Error::From(std::make_shared<ErrInvalidState>(next.next));
    logger.Logf(logging::kErrorLevel, "State {} !! {}", old_name, err);
    return {old_name, err};
  }

  ExitFunc on_exit;
  EnterFunc on_enter;
  {
    base::ReaderLock lock(mu_);
    on_exit = current->on_exit_;
    on_enter = target->on_enter_;
  }
  if (on_exit) on_exit();
  if (on_enter) on_enter();
  logger.Logf(levels.state_changes, "State {} -> State {}", old_name, target->name_);
  {
    base::MutexLock lock(mu_);
    current_ = target;
  }
  if (next.action) next.action();
  queue_.Post(std::make_shared<EventStateChanged>(old_name, target->name_));
  return {target->name_, {}};
}

void FSM::HandleEvents() {
  while (!HasTerminated()) HandleEvent(queue_.Recv());
}

State FSM::State() const {
  base::ReaderLock lock(mu_);
  return current_ != nullptr ? current_->name_ : fsm::State();
}

bool FSM::HasTerminated() const {
  base::ReaderLock lock(mu_);
  return current_ == terminal_;
}

FSM::LineContext FSM::CurrentLineContext() const {
  base::ReaderLock lock(mu_);
  return {logger_, levels_, current_ != nullptr ? current_->name_ : fsm::State()};
}

void FSM::LogAction(std::string_view text) {
  LineContext line = CurrentLineContext();
  line.logger.Logf(line.levels.actions, "State {} >> Action {}", line.state, text);
}

void FSM::LogError(const base::Error& err) {
  LineContext line = CurrentLineContext();
  line.logger.Logf(logging::kErrorLevel, "State {} !! Error: {}", line.state, err);
}

void FSM::LogInfo(std::string_view text) {
  LineContext line = CurrentLineContext();
  line.logger.Logf(logging::kInfoLevel, "State {} !! Info: {}", line.state, text);
}

}  // namespace cv::fsm
