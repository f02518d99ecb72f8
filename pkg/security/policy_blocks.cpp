#include "pkg/security/policy_blocks.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace cv::security {
namespace {

// At most this many released blocks are kept: some 32 MiB, the blocks of a step of some 80,000
// policies.
constexpr std::size_t kKeptBlocks =
    (std::size_t{32} << 20) / (PolicyBlocks::kMaxBlock * sizeof(Policy));

// A kept block's memory is out of bounds for the address sanitizer until it is taken again, so
// that a policy used after its block's release is still caught.
void MarkKept([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(memory, bytes);
#endif
}
void MarkTaken([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(memory, bytes);
#endif
}

// Released blocks of the largest size, kept for the next steps of any thread.
class KeptBlocks {
 public:
  // Keeping a block allocates nothing: it happens while a block is released.
  KeptBlocks() { free_.reserve(kKeptBlocks); }

  // A kept block's memory of these bytes, or nullptr when none is kept.
  void* Take(std::size_t bytes) {
    const std::lock_guard lock(mu_);
    if (free_.empty()) return nullptr;
    void* memory = free_.back();
    free_.pop_back();
    MarkTaken(memory, bytes);
    return memory;
  }

  // Keeps the memory unless the bound is reached.
  bool Keep(void* memory, std::size_t bytes) {
    const std::lock_guard lock(mu_);
    if (free_.size() >= kKeptBlocks) return false;
    free_.push_back(memory);
    MarkKept(memory, bytes);
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;
};

// Blocks may be released while the program exits, so the kept ones are never destroyed.
KeptBlocks& Kept() {
  static KeptBlocks* const kept = new KeptBlocks();
  return *kept;
}

constexpr std::size_t AlignedForPolicy(std::size_t header) {
  return (header + alignof(Policy) - 1) / alignof(Policy) * alignof(Policy);
}

}  // namespace

Policy* PolicyBlocks::Block::Slots() {
  return reinterpret_cast<Policy*>(reinterpret_cast<std::byte*>(this) +
                                   AlignedForPolicy(sizeof(Block)));
}

std::size_t PolicyBlocks::Block::Bytes(std::size_t capacity) {
  return AlignedForPolicy(sizeof(Block)) + capacity * sizeof(Policy);
}

void PolicyBlocks::ReleaseBlock::operator()(Block* block) const {
  Policy* slots = block->Slots();
  for (std::size_t i = 0; i < block->used; ++i) slots[i].~Policy();
  const std::size_t capacity = block->capacity;
  block->~Block();
  if (capacity == kMaxBlock && Kept().Keep(block, Block::Bytes(kMaxBlock))) return;
  ::operator delete(static_cast<void*>(block));
}

Policy* PolicyBlocks::NextSlot() {
  if (block_ && block_->used < block_->capacity) return block_->Slots() + block_->used;
  const std::size_t capacity = block_ ? std::min(kMaxBlock, 2 * block_->capacity) : 1;
  void* memory = capacity == kMaxBlock ? Kept().Take(Block::Bytes(kMaxBlock)) : nullptr;
  if (memory == nullptr) memory = ::operator new(Block::Bytes(capacity));
  Block* block = ::new (memory) Block{capacity, 0};
  block_ = std::shared_ptr<Block>(block, ReleaseBlock{});
  return block->Slots();
}

}  // namespace cv::security
