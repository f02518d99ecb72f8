#include "base/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace cv::base {

void PrefaultForWrite(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kPrefaultMinBytes) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes) & ~(page - 1);
  if (end <= begin) return;
#ifdef MADV_POPULATE_WRITE
  // Kernels before 5.14 refuse it, and it stops where memory runs short; the writes then fault
  // as they would have.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace cv::base
