// The link checker: pings one host every 2 s (ICMP echo, 24 bytes of payload) and derives from
// the replies whether the link is up and how far away the host is. The link turns up with the
// first reply and down at the first request sent more than 6 s after the last reply.
//
// Threads: LinkStatus is read and written under its own read-write lock; LinkChecker's ping
// loop is a thread of its own from construction to Close, on which the pinger calls OnSent and
// OnReceived.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/ping/pinger.h"

namespace cv::component::osinfo {

inline constexpr base::Duration kLinkCheckInterval = std::chrono::seconds(2);
inline constexpr base::Duration kLinkDownAfter = std::chrono::seconds(6);
inline constexpr std::size_t kLinkCheckPayload = 24;

struct LinkCheckerStatus {
  base::Time last_check_sent_time;
  base::Time last_check_received_time;
  std::uint64_t checks_sent = 0;
  std::uint64_t checks_received = 0;
  std::string link_type;  // for the log lines
  bool status = false;    // up
  base::Time status_toggle_time;
  double latency = 0;  // seconds
};

// The status of one checked link, fed with the pinger's events and their times.
class LinkStatus {
 public:
  LinkStatus(logging::Logger log, std::string addr)
      : log_(std::move(log)), addr_(std::move(addr)) {}

  void OnSent(const ping::Packet& packet, base::Time now);
  void OnReceived(const ping::Packet& packet, base::Time now);

  bool Status() const;
  double Latency() const;
  base::Time StatusToggleTime() const;
  void SetLinkType(std::string link_type);
  LinkCheckerStatus Snapshot() const;

 private:
  const logging::Logger log_;
  const std::string addr_;
  mutable base::SharedMutex mu_;
  LinkCheckerStatus status_ GUARDED_BY(mu_);  // guarded by mu_
};

class LinkChecker {
 public:
  // Starts the ping loop at once.
  LinkChecker(std::string name, std::string addr, logging::Logger log);
  ~LinkChecker() { Close(); }
  LinkChecker(const LinkChecker&) = delete;
  LinkChecker& operator=(const LinkChecker&) = delete;

  bool Status() const { return status_.Status(); }
  double Latency() const { return status_.Latency(); }
  base::Time StatusToggleTime() const { return status_.StatusToggleTime(); }
  const std::string& Addr() const { return addr_; }
  const std::string& Name() const { return name_; }
  void SetLinkType(std::string link_type) { status_.SetLinkType(std::move(link_type)); }

  // Stops the pinger and waits for the ping loop to end; at once when it never resolved.
  void Close();

 private:
  void PingLoop();

  const std::string name_;
  const std::string addr_;
  const logging::Logger log_;
  LinkStatus status_;
  ping::Pinger pinger_;
  std::jthread thread_;
};

}  // namespace cv::component::osinfo
