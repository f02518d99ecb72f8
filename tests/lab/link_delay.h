// Delay on one link of a lab namespace: everything the namespace sends on that link waits the set
// time. `tc netem` where the kernel has it; otherwise an iptables NFQUEUE rule whose queue this
// object serves, holding each packet for the delay (order kept). The delay can change while
// traffic runs; the rule and the qdisc go with the namespace.
//
//   auto delay = lab::LinkDelay::Start(*ns, "wan0", std::chrono::milliseconds(20));
//   (*delay)->Set(std::chrono::milliseconds(60));
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"
#include "tests/lab/netns.h"

namespace cv::lab {

class LinkDelay {
 public:
  using Duration = std::chrono::steady_clock::duration;

  static base::Result<std::unique_ptr<LinkDelay>> Start(const Netns& ns, std::string link,
                                                        Duration delay);
  ~LinkDelay();
  LinkDelay(const LinkDelay&) = delete;
  LinkDelay& operator=(const LinkDelay&) = delete;

  base::Error Set(Duration delay);
  // "netem" or "nfqueue".
  const char* how() const { return queue_fd_ >= 0 ? "nfqueue" : "netem"; }

 private:
  LinkDelay(const Netns& ns, std::string link, Duration delay)
      : ns_(ns), link_(std::move(link)), delay_(delay) {}

  base::Error StartQueue();
  base::Error QueueRequest(std::uint16_t type, std::uint16_t attr_type, const void* attr,
                           std::size_t attr_size, bool ack) const;
  void ServeQueue(const std::stop_token& stop);

  const Netns& ns_;
  const std::string link_;
  std::atomic<Duration> delay_;
  std::uint16_t queue_number_ = 0;
  int queue_fd_ = -1;
  std::jthread queue_thread_;
};

}  // namespace cv::lab
