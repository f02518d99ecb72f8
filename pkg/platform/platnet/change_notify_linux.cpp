#include "pkg/platform/platnet/change_notify_linux.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/platform/platnet/netlink_linux.h"

namespace cv::platnet {
namespace {

class GroupReader {
 public:
  GroupReader(NetlinkSocket socket, int wake_fd, std::function<void()> on_change)
      : socket_(std::move(socket)), wake_fd_(wake_fd), on_change_(std::move(on_change)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~GroupReader() { Stop(); }

  void Stop() {
    std::lock_guard lock(stop_mu_);
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    thread_.join();
    ::close(wake_fd_);
  }

 private:
  void Run() {
    std::array<pollfd, 2> polls = {{{socket_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    std::array<char, 16384> buffer;
    for (;;) {
      if (::poll(polls.data(), polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polls[1].revents != 0) return;
      if (polls[0].revents == 0) continue;
      // Drain what is queued; one callback per batch is enough for a wake-up.
      bool changed = false;
      for (;;) {
        const ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          changed = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) changed = true;  // messages lost: still a change
        break;
      }
      if (changed) on_change_();
    }
  }

  NetlinkSocket socket_;
  const int wake_fd_;
  const std::function<void()> on_change_;
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace

base::Result<ChangeRegistration> SubscribeRouteGroups(unsigned groups,
                                                      std::function<void()> on_change) {
  CV_ASSIGN_OR_RETURN(NetlinkSocket socket, NetlinkSocket::Open(groups));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return base::Errorf("eventfd: {}", strerror(errno));
  auto reader = std::make_shared<GroupReader>(std::move(socket), wake_fd, std::move(on_change));
  return ChangeRegistration([reader] { reader->Stop(); });
}

}  // namespace cv::platnet
