#include "pkg/security/policy_blocks.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/mutex.h"

namespace cv::security {
namespace {

// The memory set aside for blocks: some 32 MiB, the blocks of a step of some 80,000 policies. It
// is taken from the system in slabs of many blocks.
constexpr std::size_t kKeptBlocks =
    (std::size_t{32} << 20) / (PolicyBlocks::kMaxBlock * sizeof(Policy));
constexpr std::size_t kSlabBlocks = 64;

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

// The memory set aside for blocks of one size, shared by the steps of every thread.
class KeptBlocks {
 public:
  // Releasing a block allocates nothing.
  KeptBlocks() { free_.reserve(kKeptBlocks); }

  // A released block's memory, else new memory while the bound allows, else nullptr. Every
  // block is of the same bytes.
  void* Take(std::size_t bytes) {
    const base::MutexLock lock(mu_);
    if (!free_.empty()) {
      void* memory = free_.back();
      free_.pop_back();
      MarkTaken(memory, bytes);
      return memory;
    }
    if (carved_ == kKeptBlocks) return nullptr;
    if (slab_left_ == 0) {
      const std::size_t slab_bytes = kSlabBlocks * bytes;
      slab_ = static_cast<std::byte*>(::operator new(slab_bytes));
      slab_left_ = kSlabBlocks;
    }
    ++carved_;
    --slab_left_;
    return slab_ + slab_left_ * bytes;
  }

  // Takes back the memory of a block that Take gave.
  void Release(void* memory, std::size_t bytes) {
    const base::MutexLock lock(mu_);
    free_.push_back(memory);
    MarkKept(memory, bytes);
  }

 private:
  base::Mutex mu_;
  std::vector<void*> free_ GUARDED_BY(mu_);
  std::byte* slab_ GUARDED_BY(mu_) = nullptr;
  std::size_t slab_left_ GUARDED_BY(mu_) = 0;
  std::size_t carved_ GUARDED_BY(mu_) = 0;
};

// Blocks may be released while the program exits, so the kept memory is never destroyed.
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
  const bool kept = block->kept;
  block->~Block();
  if (kept) {
    Kept().Release(block, Block::Bytes(kMaxBlock));
  } else {
    ::operator delete(static_cast<void*>(block));
  }
}

Policy* PolicyBlocks::NextSlot() {
  if (block_ && block_->used < block_->capacity) return block_->Slots() + block_->used;
  const std::size_t capacity = block_ ? std::min(kMaxBlock, 2 * block_->capacity) : 1;
  void* memory = capacity == kMaxBlock ? Kept().Take(Block::Bytes(kMaxBlock)) : nullptr;
  const bool kept = memory != nullptr;
  if (!kept) memory = ::operator new(Block::Bytes(capacity));
  Block* block = ::new (memory) Block{capacity, 0, kept};
  block_ = std::shared_ptr<Block>(block, ReleaseBlock{});
  return block->Slots();
}

}  // namespace cv::security
