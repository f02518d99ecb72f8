// Pinger: privileged (raw socket) ICMP or ICMPv6 echo requests to one host at a fixed interval,
// with a call for every request sent and for every reply received. A reply counts only when it
// is an echo reply from the pinged address with this pinger's identifier and the sequence
// number of an unanswered request; each request counts one reply at most. The next request is
// due one interval after the previous one was sent, so a stall never causes a burst.
//
// Threads: Run works on the calling thread (an I/O context of its own, with a coroutine that
// sends on a steady timer and one that receives), and the callbacks run there; Stop may come
// from any thread, before or during Run.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace cv::ping {

struct Packet {
  std::uint16_t seq = 0;
  base::Duration rtt{};  // replies only: the time from the request to its reply
};

struct Options {
  std::size_t payload_size = 24;
  base::Duration interval = std::chrono::seconds(2);
  std::function<void(const Packet&)> on_sent{};
  std::function<void(const Packet&)> on_received{};
};

// What Run's failure wraps when the host does not resolve.
extern const base::Error ErrResolve;  // "cannot resolve host"

class Pinger {
 public:
  Pinger(std::string host, Options options);
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Resolves the host, opens the socket and pings until Stop. Fails with "lookup HOST: " and
  // ErrResolve, or with the socket's error; returns success once stopped.
  base::Error Run();
  void Stop();

  const std::string& Host() const { return host_; }

 private:
  const std::string host_;
  const Options options_;
  base::Mutex mu_;  // guards the two below
  bool stopped_ GUARDED_BY(mu_) = false;
  boost::asio::io_context* running_ GUARDED_BY(mu_) = nullptr;
};

// The host to ping for an address setting: "host:port" and "[v6]:port" give the host, any
// other text (a name, an IPv4 or a bare IPv6 address) is the host itself.
std::string HostOf(const std::string& address);

}  // namespace cv::ping
