// A read-write lock that lets a waiting writer in before new readers. The firewall's decisions
// hold it for reading on every packet from several threads, so with a reader preferring lock a
// rule replacement could wait as long as traffic keeps flowing. Readers must not take it twice:
// a writer waiting between the two would block the second.
//
// Readers count themselves in one of several cache lines, picked by thread, so that packet
// threads taking it at once do not pass one line between them; a writer announces itself, then
// waits until the counts add up to zero. A reader may release it on another thread than the one
// that took it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace cv::platfw {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex() = default;
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  void unlock();

  void lock_shared() {
    std::atomic<std::int64_t>& readers = ThreadSlot().readers;
    readers.fetch_add(1);
    if (writers_.load() != 0) WaitForWriters(readers);
  }
  void unlock_shared() {
    ThreadSlot().readers.fetch_sub(1);
    if (writers_.load() != 0) NotifyWriter();
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    // Taken minus released here; one slot may go below zero when a reader releases on another
    // thread, while the sum stays exact.
    std::atomic<std::int64_t> readers{0};
  };

  Slot& ThreadSlot();
  // The reader counted in readers backs off until no writer is waiting or writing, then counts
  // itself again.
  void WaitForWriters(std::atomic<std::int64_t>& readers);
  void NotifyWriter();

  std::array<Slot, kSlots> slots_{};
  // Writers waiting or writing: while it is not zero, readers back off.
  alignas(64) std::atomic<std::uint32_t> writers_{0};
  // Moved by readers that leave while a writer waits; the writer sleeps on it.
  std::atomic<std::uint32_t> departures_{0};
  std::mutex writer_mu_;  // one writer at a time
};

}  // namespace cv::platfw
