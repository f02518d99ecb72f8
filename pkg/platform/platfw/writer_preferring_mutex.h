// A read-write lock that lets a waiting writer in before new readers. The firewall's decisions
// hold it for reading on every packet from several threads, so with the default (reader
// preferring) lock a rule replacement could wait as long as traffic keeps flowing. Readers must
// not take it twice: a writer waiting between the two would block the second.
#pragma once

#include <pthread.h>

namespace cv::platfw {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex();
  ~WriterPreferringMutex();
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rwlock_;
};

}  // namespace cv::platfw
