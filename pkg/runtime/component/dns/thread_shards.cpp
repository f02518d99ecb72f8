#include "pkg/runtime/component/dns/thread_shards.h"

#include <bit>

namespace cv::component::dns {
namespace {

using SlotBits = std::uint32_t;
static_assert(kThreadShards <= sizeof(SlotBits) * 8);
constexpr SlotBits kEverySlot = static_cast<SlotBits>((std::uint64_t{1} << kThreadShards) - 1);

// One bit per slot a live thread holds.
std::atomic<SlotBits> held_slots{0};

// Frees the thread's slot when the thread ends.
class SlotRelease {
 public:
  explicit SlotRelease(std::size_t slot) : bit_(SlotBits{1} << slot) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() { held_slots.fetch_and(~bit_, std::memory_order_relaxed); }

 private:
  const SlotBits bit_;
};

}  // namespace

namespace internal {

std::size_t ClaimThreadShard() {
  static std::atomic<std::size_t> next_shared{0};
  SlotBits held = held_slots.load(std::memory_order_relaxed);
  while (const SlotBits free = kEverySlot & ~held) {
    const auto slot = static_cast<std::size_t>(std::countr_zero(free));
    if (held_slots.compare_exchange_weak(held, held | (SlotBits{1} << slot),
                                         std::memory_order_relaxed)) {
      thread_local const SlotRelease release(slot);
      return slot;
    }
  }
  return next_shared.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
}

}  // namespace internal

}  // namespace cv::component::dns
