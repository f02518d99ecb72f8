// Context: cancellation and deadlines passed down a call chain. A context ends when it is
// cancelled, when its deadline passes or when its parent ends; Err() then tells why. Blocking
// code waits with Wait() or registers OnDone() to unblock its I/O. Contexts are cheap handles
// that share one state; every method is safe from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace cv::base {

// Err() of a context that was cancelled: "context canceled".
extern const Error Canceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error DeadlineExceeded;

using Clock = std::chrono::steady_clock;

class ContextState;

// Unregisters an OnDone callback when destroyed or Reset (unless it already ran). After Reset
// returns the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<ContextState> state, std::uint64_t id);
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  void Reset();

 private:
  std::weak_ptr<ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends. A default-constructed Context is Background().
  Context();
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // Canceled or DeadlineExceeded once ended; success before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the duration elapses; true when the context ended.
  bool Wait(Clock::duration timeout) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // Runs callback once when the context ends (at once, on this thread, when it already has).
  // Callbacks run on the thread that ends the context and must be short: they unblock, post or
  // signal, nothing more.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> callback) const;

  // The value stored under key by the nearest WithValue of this context or its ancestors;
  // nullptr when none carries the key.
  const std::any* Value(const void* key) const;
  // The same value as a T; nullptr when none carries the key or it holds another type.
  template <class T>
  const T* Value(const void* key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  const std::shared_ptr<ContextState>& state() const { return state_; }

 private:
  std::shared_ptr<ContextState> state_;
};

// The root context, as Context::Background().
inline Context Background() { return Context(); }

// Ends the context it was made with (Canceled); later calls do nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A child that carries value under key and otherwise behaves as its parent (it ends with it and
// has its deadline). The key is the address of an object private to the package that owns the
// value, so no other code can read or shadow it by accident; a null key is a programming error.
Context WithValue(const Context& parent, const void* key, std::any value);

// A child for a deadline that another clock keeps (base/clock.h): expire ends it with
// DeadlineExceeded, cancel with Canceled, whichever comes first; Deadline() is the parent's.
struct ExpirableContext {
  Context context;
  CancelFunc cancel;
  CancelFunc expire;
};
ExpirableContext WithExpiry(const Context& parent);

}  // namespace cv::base
