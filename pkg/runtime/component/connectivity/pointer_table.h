// A table from object addresses to values, for look-ups made once or twice per directed policy:
// open addressing with linear probing over a power-of-two array, so a hit costs a multiply and a
// compare or two. Values live in a deque, so references to them stay valid as the table grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace cv::component::connectivity {

template <class Key, class Value>
class PointerTable {
 public:
  // The value of key, and whether it was added (default-constructed) by this call. Null keys
  // are kept too.
  std::pair<Value&, bool> TryEmplace(const Key* key) {
    if (key == nullptr) {
      const bool added = !null_value_.has_value;
      null_value_.has_value = true;
      return {null_value_.value, added};
    }
    if (4 * (values_.size() + 1) > slots_.size()) Grow();  // short probe runs
    for (std::size_t i = SlotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.key == key) return {*slot.value, false};
      if (slot.key == nullptr) {
        slot = {key, &values_.emplace_back()};
        return {*slot.value, true};
      }
    }
  }

 private:
  struct Slot {
    const Key* key = nullptr;
    Value* value = nullptr;
  };
  struct NullValue {
    Value value{};
    bool has_value = false;
  };

  std::size_t SlotOf(const Key* key) const {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    bits_ = old.empty() ? 10 : bits_ + 1;
    slots_.assign(std::size_t{1} << bits_, Slot{});
    for (const Slot& slot : old) {
      if (slot.key == nullptr) continue;
      std::size_t i = SlotOf(slot.key);
      while (slots_[i].key != nullptr) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  unsigned bits_ = 0;
  std::deque<Value> values_;
  NullValue null_value_;
};

}  // namespace cv::component::connectivity
