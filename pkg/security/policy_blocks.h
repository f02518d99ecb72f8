// Storage for the policies a list step derives. Policies are built in blocks: one allocation and
// one reference count for a block, which lives while any of its policies is referenced. Blocks
// double in size up to a bound, so a short list wastes little and a kept few hold little else
// alive.
//
// A step's policies mostly die with the next step or the next compile, and a compile needs as
// many again. Blocks of the largest size therefore come from memory set aside for them, up to a
// bound, and go back to it when released, so that their memory is neither returned to the system
// nor searched for again, and leaves no gaps among other allocations. Past the bound blocks are
// allocated as usual. Blocks may be released on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "pkg/security/policy.h"

namespace cv::security {

class PolicyBlocks {
 public:
  // The policy make() returns, built in place in the current block (a new one when it is full).
  template <class Make>
  PolicyRef Emplace(const Make& make) {
    Policy* slot = NextSlot();
    ::new (static_cast<void*>(slot)) Policy(make());
    ++block_->used;
    return PolicyRef(block_, slot);
  }

  // The most policies of one block.
  static constexpr std::size_t kMaxBlock = 32;

 private:
  // A header followed by room for capacity policies, of which the first used are built.
  struct Block {
    std::size_t capacity = 0;
    std::size_t used = 0;
    bool kept = false;  // from the memory set aside for blocks
    Policy* Slots();
    static std::size_t Bytes(std::size_t capacity);
  };
  struct ReleaseBlock {
    void operator()(Block* block) const;
  };

  // The next free slot, in a new block when the current one is full.
  Policy* NextSlot();

  std::shared_ptr<Block> block_;
};

}  // namespace cv::security
