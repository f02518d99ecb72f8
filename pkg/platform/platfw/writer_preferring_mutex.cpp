// Every operation on the counts is sequentially consistent: a reader counts itself, then looks
// for writers; a writer announces itself, then adds up the counts. One of the two always sees the
// other, so a writer that finds the sum zero has no reader inside, and a reader that finds no
// writer entered before that writer began to add up.
#include "pkg/platform/platfw/writer_preferring_mutex.h"

namespace cv::platfw {
namespace {

std::size_t NextThreadSlot(std::size_t slots) {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % slots;
}

}  // namespace

WriterPreferringMutex::Slot& WriterPreferringMutex::ThreadSlot() {
  thread_local const std::size_t slot = NextThreadSlot(kSlots);
  return slots_[slot];
}

void WriterPreferringMutex::lock() {
  writers_.fetch_add(1);
  writer_mu_.lock();
  for (;;) {
    const std::uint32_t departures = departures_.load();
    std::int64_t readers = 0;
    for (const Slot& slot : slots_) readers += slot.readers.load();
    if (readers == 0) return;
    // A reader that left after the sum moved departures, so this does not sleep past it.
    departures_.wait(departures);
  }
}

void WriterPreferringMutex::unlock() {
  writer_mu_.unlock();
  if (writers_.fetch_sub(1) == 1) writers_.notify_all();
}

void WriterPreferringMutex::WaitForWriters(std::atomic<std::int64_t>& readers) {
  for (;;) {
    readers.fetch_sub(1);
    NotifyWriter();
    for (std::uint32_t writers = writers_.load(); writers != 0; writers = writers_.load()) {
      writers_.wait(writers);
    }
    readers.fetch_add(1);
    if (writers_.load() == 0) return;
  }
}

void WriterPreferringMutex::NotifyWriter() {
  departures_.fetch_add(1);
  departures_.notify_all();
}

}  // namespace cv::platfw
