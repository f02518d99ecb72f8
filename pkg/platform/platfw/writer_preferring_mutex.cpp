#include "pkg/platform/platfw/writer_preferring_mutex.h"

#include <system_error>

namespace cv::platfw {
namespace {

void Check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

WriterPreferringMutex::WriterPreferringMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  Check(pthread_rwlock_init(&rwlock_, &attr), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(&rwlock_); }

void WriterPreferringMutex::lock() {
  Check(pthread_rwlock_wrlock(&rwlock_), "pthread_rwlock_wrlock");
}

void WriterPreferringMutex::unlock() { pthread_rwlock_unlock(&rwlock_); }

void WriterPreferringMutex::lock_shared() {
  // EAGAIN (too many readers) cannot happen with glibc's counter width; a failure is a bug.
  Check(pthread_rwlock_rdlock(&rwlock_), "pthread_rwlock_rdlock");
}

void WriterPreferringMutex::unlock_shared() { pthread_rwlock_unlock(&rwlock_); }

}  // namespace cv::platfw
