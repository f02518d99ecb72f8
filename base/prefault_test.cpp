#include "base/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cv::base {
namespace {

long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A fresh anonymous mapping, unmapped at the end.
struct FreshMapping {
  explicit FreshMapping(std::size_t bytes)
      : size(bytes),
        data(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~FreshMapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  std::size_t size;
  void* data;
};

TEST(PrefaultForWriteTest, WholePagesInsideTheBufferTakeNoFaultOnWrite) {
  constexpr std::size_t kBytes = std::size_t{4} << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the writes also fault in the sanitizer's shadow pages";
#endif
  FreshMapping probe(::sysconf(_SC_PAGESIZE));
  ASSERT_NE(probe.data, MAP_FAILED);
#ifdef MADV_POPULATE_WRITE
  if (::madvise(probe.data, probe.size, MADV_POPULATE_WRITE) != 0) {
    GTEST_SKIP() << "the kernel cannot populate pages ahead";
  }
#else
  GTEST_SKIP() << "no MADV_POPULATE_WRITE";
#endif
  FreshMapping fresh(kBytes);
  ASSERT_NE(fresh.data, MAP_FAILED);
  // A buffer that starts and ends inside a page: those two pages are left alone.
  auto* buffer = static_cast<unsigned char*>(fresh.data) + 100;
  const std::size_t bytes = kBytes - 200;
  PrefaultForWrite(buffer, bytes);
  const long before = ThreadMinorFaults();
  for (std::size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(i);
  const long faults = ThreadMinorFaults() - before;
  EXPECT_LE(faults, 2);
  EXPECT_EQ(buffer[12345], static_cast<unsigned char>(12345));
}

TEST(PrefaultForWriteTest, LeavesContentsAsTheyAre) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t offset;
  };
  for (const Case& c : {
           Case{"large, aligned to nothing", std::size_t{1} << 20, 7},
           Case{"exactly the threshold", kPrefaultMinBytes, 0},
           Case{"below the threshold", kPrefaultMinBytes - 1, 3},
           Case{"empty", 0, 0},
       }) {
    std::vector<std::uint8_t> storage(c.bytes + c.offset + 1);
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::uint8_t> want = storage;
    PrefaultForWrite(storage.data() + c.offset, c.bytes);
    EXPECT_EQ(storage, want) << c.name;
  }
  PrefaultForWrite(nullptr, std::size_t{1} << 20);  // nothing to map, no crash
}

}  // namespace
}  // namespace cv::base
