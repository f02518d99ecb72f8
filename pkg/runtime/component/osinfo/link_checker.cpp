#include "pkg/runtime/component/osinfo/link_checker.h"

#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace cv::component::osinfo {
namespace {

const char* UpDown(bool up) { return up ? "up" : "down"; }

}  // namespace

void LinkStatus::OnSent(const ping::Packet& packet, base::Time now) {
  base::MutexLock lock(mu_);
  ++status_.checks_sent;
  status_.last_check_sent_time = now;
  const bool up =
      status_.checks_received > 0 && now.Sub(status_.last_check_received_time) <= kLinkDownAfter;
  if (up != status_.status) {
    status_.status = up;
    status_.status_toggle_time = now;
  }
  log_.Sillyf("Sending link check #{} to {} - {} link is {}", packet.seq, addr_, status_.link_type,
              UpDown(status_.status));
}

void LinkStatus::OnReceived(const ping::Packet& packet, base::Time now) {
  base::MutexLock lock(mu_);
  ++status_.checks_received;
  status_.last_check_received_time = now;
  status_.latency = std::chrono::duration<double>(packet.rtt).count() / 2;
  if (!status_.status) {
    status_.status = true;
    status_.status_toggle_time = now;
  }
  log_.Sillyf("Received link check #{} response with rtt {} - {} link is {}", packet.seq,
              base::FormatDuration(packet.rtt), status_.link_type, UpDown(status_.status));
}

bool LinkStatus::Status() const {
  base::ReaderLock lock(mu_);
  return status_.status;
}

double LinkStatus::Latency() const {
  base::ReaderLock lock(mu_);
  return status_.latency;
}

base::Time LinkStatus::StatusToggleTime() const {
  base::ReaderLock lock(mu_);
  return status_.status_toggle_time;
}

void LinkStatus::SetLinkType(std::string link_type) {
  base::MutexLock lock(mu_);
  status_.link_type = std::move(link_type);
}

LinkCheckerStatus LinkStatus::Snapshot() const {
  base::ReaderLock lock(mu_);
  return status_;
}

LinkChecker::LinkChecker(std::string name, std::string addr, logging::Logger log)
    : name_(std::move(name)),
      addr_(std::move(addr)),
      log_(std::move(log)),
      status_(log_, addr_),
      pinger_(addr_,
              {.payload_size = kLinkCheckPayload,
               .interval = kLinkCheckInterval,
               .on_sent = [this](const ping::Packet& p) { status_.OnSent(p, base::Time::Now()); },
               .on_received =
                   [this](const ping::Packet& p) { status_.OnReceived(p, base::Time::Now()); }}),
      thread_([this] {
        base::SetThreadName("link-checker");
        PingLoop();
      }) {}

void LinkChecker::PingLoop() {
  log_.Debug("Starting link check");
  if (base::Error err = pinger_.Run()) {
    if (err.Is(ping::ErrResolve)) log_.Errorf("Cannot create link checker: {}", err);
    log_.Errorf("Failed to start link check: {}", err);
  }
  log_.Debug("Link check stopped");
}

void LinkChecker::Close() {
  pinger_.Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace cv::component::osinfo
