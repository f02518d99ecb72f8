// For lab tests: a network namespace of the calling thread's own, with its loopback up. Threads
// the caller starts afterwards inherit it.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "base/unique_fd.h"

namespace cv::ping::testing {

// Moves the calling thread into a new network namespace and brings its loopback up; needs root.
inline bool EnterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace cv::ping::testing
