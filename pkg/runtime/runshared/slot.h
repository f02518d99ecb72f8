// Slot<I>: one service slot of the runtime Context. The owning component fills it at its setup
// (or start) and clears it at the matching step only while it still holds its own object; any
// thread reads it. A slot holds a shared reference, so a reader keeps the object alive for as
// long as it uses it, even when the owner clears the slot meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace cv::runshared {

template <class I>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The object in the slot, or nullptr when the service is absent.
  std::shared_ptr<I> Get() const { return value_.load(std::memory_order_acquire); }

  // The object's face F, or nullptr when the slot is empty or its object does not offer F.
  template <class F>
  std::shared_ptr<F> GetAs() const {
    return std::dynamic_pointer_cast<F>(Get());
  }

  // Puts the object in, whatever the slot held.
  void Fill(std::shared_ptr<I> object) {
    value_.store(std::move(object), std::memory_order_release);
  }

  // Puts the object in unless another object holds the slot; true when the slot now holds it.
  bool TryFill(std::shared_ptr<I> object) {
    std::shared_ptr<I> expected;
    if (value_.compare_exchange_strong(expected, object, std::memory_order_acq_rel)) return true;
    return expected.get() == object.get();
  }

  // Empties the slot when it still holds mine (by identity); true when it did.
  bool ClearIfMine(const std::shared_ptr<I>& mine) {
    std::shared_ptr<I> expected = Get();
    while (expected && expected.get() == mine.get()) {
      if (value_.compare_exchange_weak(expected, nullptr, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

 private:
  std::atomic<std::shared_ptr<I>> value_;
};

}  // namespace cv::runshared
