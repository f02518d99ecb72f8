#include "base/thread_name.h"

#include <pthread.h>

namespace cv::base {

void SetThreadName(std::string_view name) {
  const std::string kept(name.substr(0, kMaxThreadNameLength));
  pthread_setname_np(pthread_self(), kept.c_str());
}

std::string ThreadName() {
  char name[kMaxThreadNameLength + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace cv::base
