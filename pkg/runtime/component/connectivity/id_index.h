// Positions of records by their ids, for the look-ups a build makes once or twice per peer or
// route: open addressing with linear probing over a power-of-two array at most half full. The
// index keeps no ids: a slot holds a position and 32 bits of its id's hash, and the caller tells
// the id at a position, so that a probe visits a record only when those bits agree.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace cv::component::connectivity {

class IDIndex {
 public:
  // Empty, with room for count ids.
  void Reset(std::size_t count) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(8, 2 * count)), Slot{});
    mask_ = slots_.size() - 1;
  }

  // The position recorded for id, or none. id_at(position) gives the id at a recorded position.
  template <class IDAt>
  std::optional<std::size_t> Find(std::string_view id, IDAt id_at) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position_plus_one == 0) return std::nullopt;
      if (slot.hash_bits == HashBits(hash) && id_at(slot.position_plus_one - 1) == id) {
        return slot.position_plus_one - 1;
      }
    }
  }

  // Records position for id in place of the one recorded for an equal id; at most the count
  // given to Reset distinct ids.
  template <class IDAt>
  void Put(std::string_view id, std::size_t position, IDAt id_at) {
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.position_plus_one == 0 ||
          (slot.hash_bits == HashBits(hash) && id_at(slot.position_plus_one - 1) == id)) {
        slot = {HashBits(hash), static_cast<std::uint32_t>(position + 1)};
        return;
      }
    }
  }

  // fn(position) for every recorded position, in no particular order.
  template <class Fn>
  void ForEach(Fn fn) const {
    for (const Slot& slot : slots_) {
      if (slot.position_plus_one != 0) fn(std::size_t{slot.position_plus_one - 1});
    }
  }

 private:
  struct Slot {
    std::uint32_t hash_bits = 0;
    std::uint32_t position_plus_one = 0;  // 0: empty
  };

  // The bits the slot number does not come from.
  static std::uint32_t HashBits(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace cv::component::connectivity
