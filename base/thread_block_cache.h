// Per-thread caches of freed memory blocks of one size, for objects that a hot path makes and
// drops once per packet: in steady state they cost no heap allocation. A block freed on a thread
// goes to that thread's cache (at most kMaxCachedBlocks of them; the rest go back to the heap)
// and is handed out again by the same thread. A thread's cache is emptied when the thread ends.
// ThreadCachedAllocator puts the blocks behind std::allocate_shared.
#pragma once

#include <cstddef>
#include <new>

namespace cv::base {

inline constexpr std::size_t kMaxCachedBlocks = 64;

template <std::size_t Size>
class ThreadBlockCache {
 public:
  static void* Allocate() {
    Cache& cache = cache_;
    if (Node* node = cache.head) {
      cache.head = node->next;
      --cache.count;
      return node;
    }
    return ::operator new(kBlockSize);
  }

  static void Deallocate(void* block) {
    Cache& cache = cache_;
    if (cache.closed || cache.count >= kMaxCachedBlocks) {
      ::operator delete(block);
      return;
    }
    if (!cache.armed) {
      // The first use of drain_ registers its destructor for this thread's exit.
      static_cast<void>(&drain_);
      cache.armed = true;
    }
    cache.head = new (block) Node{cache.head};
    ++cache.count;
  }

 private:
  struct Node {
    Node* next;
  };
  static constexpr std::size_t kBlockSize = Size < sizeof(Node) ? sizeof(Node) : Size;

  // Trivially destructible, so that blocks freed by other thread-exit destructors after the
  // drain still find it (closed) and go to the heap.
  struct Cache {
    Node* head = nullptr;
    std::size_t count = 0;
    bool armed = false;
    bool closed = false;
  };
  struct Drain {
    ~Drain() {
      Cache& cache = cache_;
      cache.closed = true;
      while (Node* node = cache.head) {
        cache.head = node->next;
        ::operator delete(node);
      }
      cache.count = 0;
    }
  };

  static constinit inline thread_local Cache cache_{};
  static inline thread_local Drain drain_{};
};

// Single objects come from the thread's block cache of their size, arrays from the heap.
template <class T>
struct ThreadCachedAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  ThreadCachedAllocator() = default;
  template <class U>
  ThreadCachedAllocator(const ThreadCachedAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(ThreadBlockCache<sizeof(T)>::Allocate());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) {
      ThreadBlockCache<sizeof(T)>::Deallocate(p);
    } else {
      ::operator delete(p);
    }
  }

  template <class U>
  friend bool operator==(const ThreadCachedAllocator&, const ThreadCachedAllocator<U>&) {
    return true;
  }
};

}  // namespace cv::base
