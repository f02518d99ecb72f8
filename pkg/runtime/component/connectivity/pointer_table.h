// A table from object addresses to small values, for look-ups made once or twice per directed
// policy: open addressing with linear probing over a power-of-two array, so a hit costs a few
// multiplies and a compare or two. Values live in the slots beside their keys, so a hit reads one
// line; growing moves them, so a reference to one is valid until the next TryEmplace.
#pragma once

#include <cstddef>
#include <cstdint>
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
    if (count_ >= grow_at_) Grow();
    for (std::size_t i = SlotOf(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == key) return {slot.value, false};
      if (slot.key == nullptr) {
        slot.key = key;
        ++count_;
        return {slot.value, true};
      }
    }
  }

 private:
  struct Slot {
    const Key* key = nullptr;
    Value value{};
  };
  struct NullValue {
    Value value{};
    bool has_value = false;
  };

  // Objects of one kind often lie evenly spaced, and for some spacings one multiply sends keys
  // a fixed number apart to neighbouring slots, which then probe long runs: the address is
  // mixed by a multiply between shifts before the last multiply picks the slot from its top bits.
  std::size_t SlotOf(const Key* key) const {
    auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    address = (address ^ (address >> 33)) * 0xFF51AFD7ED558CCDull;
    address ^= address >> 33;
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    const unsigned bits = old.empty() ? 10 : 64 - shift_ + 1;
    slots_.assign(std::size_t{1} << bits, Slot{});
    mask_ = slots_.size() - 1;
    shift_ = 64 - bits;
    grow_at_ = slots_.size() / 2;  // at most half full: short probe runs, few lines
    for (Slot& slot : old) {
      if (slot.key == nullptr) continue;
      std::size_t i = SlotOf(slot.key);
      while (slots_[i].key != nullptr) i = (i + 1) & mask_;
      slots_[i] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t grow_at_ = 0;
  std::size_t count_ = 0;  // keys in slots_
  NullValue null_value_;
};

}  // namespace cv::component::connectivity
