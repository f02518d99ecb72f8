#include "base/thread_block_cache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <thread>
#include <vector>

namespace cv::base {
namespace {

using Blocks = ThreadBlockCache<48>;

std::vector<void*> AllocateBlocks(std::size_t count) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(Blocks::Allocate());
  return blocks;
}

// A thread gets back the blocks it freed, as many as the cap; the rest went to the heap. Blocks
// cached by a thread that ended are freed with it (the sanitizer build's leak check sees them).
TEST(ThreadBlockCache, ReusesTheThreadsFreedBlocksUpToTheCap) {
  std::thread([] {
    for (void* block : AllocateBlocks(kMaxCachedBlocks)) Blocks::Deallocate(block);
  }).join();

  const std::vector<void*> first = AllocateBlocks(kMaxCachedBlocks + 1);
  for (void* block : first) Blocks::Deallocate(block);
  const std::vector<void*> again = AllocateBlocks(kMaxCachedBlocks);
  // The cache hands out the last freed block first; the one over the cap is not among them.
  const std::set<void*> cached(first.begin(), first.begin() + kMaxCachedBlocks);
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()), cached);
  for (void* block : again) Blocks::Deallocate(block);
}

}  // namespace
}  // namespace cv::base
