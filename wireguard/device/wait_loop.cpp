// The wait loop: the TUN reader of a device whose TUN device and bind sockets can be watched
// together. One epoll wait covers the TUN device and the sockets of the adopted receive
// functions, so a quiet request and its answer cross the engine on one thread: the thread that
// read and sealed the request also receives, opens and writes the answer (the crypto workers
// take over only when their queues are busy, see send.cpp and receive.cpp).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "wireguard/device/device.h"

namespace cv::wireguard::device {
namespace {

// epoll data of the two files of the loop itself; adopted functions use their record's address.
constexpr std::uint64_t kTunReady = 0;
constexpr std::uint64_t kSetChanged = 1;
constexpr int kEventsPerWait = 8;

bool WatchFile(int epoll, int fd, std::uint64_t data) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = data;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

Device::AdoptedReceiver::AdoptedReceiver(conn::ReceiveBorrowedFunc receive, int batch)
    : fn(std::move(receive)),
      name(conn::PrettyName(fn)),
      batch_size(batch),
      round(static_cast<std::size_t>(batch)) {}

bool Device::AdoptReceiver(conn::ReceiveBorrowedFunc& fn, int batch_size) {
  if (!fn.try_receive || fn.wait_files.empty()) return false;
  base::MutexLock lock(wait_loop_.mutex);
  if (!wait_loop_.open) return false;
  auto& adopted = wait_loop_.receivers.emplace_back(
      std::make_unique<AdoptedReceiver>(std::move(fn), batch_size));
  log_.Verbosef("Routine: receive incoming {} - started", adopted->name);
  ++wait_loop_.generation;
  ::eventfd_write(wait_loop_.changed.get(), 1);
  return true;
}

void Device::ReleaseAdoptedReceivers() {
  base::MutexLock lock(wait_loop_.mutex);
  if (wait_loop_.receivers.empty()) return;
  for (const auto& adopted : wait_loop_.receivers) EndReceiveRoutine(adopted->name);
  wait_loop_.receivers.clear();
  ++wait_loop_.generation;
  if (wait_loop_.open) ::eventfd_write(wait_loop_.changed.get(), 1);
}

void Device::ServeAdoptedReceiver(AdoptedReceiver* receiver, std::uint64_t generation) {
  base::MutexLock lock(wait_loop_.mutex);
  // The set changed since the epoll instance was built: the record may be gone, and the loop
  // rebuilds before it waits again (the files are level-triggered, so nothing is missed).
  if (wait_loop_.generation.load() != generation) return;
  base::Result<std::size_t> received = receiver->fn.try_receive(receiver->round.slots);
  if (received.ok()) {
    if (*received > 0) HandleReceived(receiver->round, *received);
    return;
  }
  auto it = std::find_if(wait_loop_.receivers.begin(), wait_loop_.receivers.end(),
                         [&](const auto& adopted) { return adopted.get() == receiver; });
  std::unique_ptr<AdoptedReceiver> ended = std::move(*it);
  wait_loop_.receivers.erase(it);
  ++wait_loop_.generation;
  if (base::Is(received.error(), conn::ErrClosed)) {
    EndReceiveRoutine(ended->name);
    return;
  }
  // A routine of its own retries with the delay, which the loop must not wait out.
  log_.Verbosef("Failed to receive {} packet: {}", ended->name, received.error().Message());
  StartReceiveRoutine(ended->batch_size, std::move(ended->fn), 1);
}

bool Device::OpenWaitLoop() {
  if (tun_read_.nonblocking == nullptr) return false;
  const std::vector<int> files = tun_read_.nonblocking->WaitFiles();
  if (files.empty()) return false;
  std::vector<base::UniqueFd> copies;
  for (int fd : files) {
    base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return false;
    copies.push_back(std::move(copy));
  }
  base::UniqueFd changed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!changed.valid()) return false;
  base::MutexLock lock(wait_loop_.mutex);
  wait_loop_.tun_files = std::move(copies);
  wait_loop_.changed = std::move(changed);
  wait_loop_.open = true;
  return true;
}

base::Error Device::RunWaitLoop() {
  // Written only by this task and by OpenWaitLoop before it started.
  const int changed = wait_loop_.changed.get();
  base::Error read_error;
  base::UniqueFd epoll;
  std::uint64_t watched = 0;
  std::array<epoll_event, kEventsPerWait> events{};
  for (;;) {
    if (!epoll.valid() || wait_loop_.generation.load() != watched) {
      base::MutexLock lock(wait_loop_.mutex);
      watched = wait_loop_.generation.load();
      epoll = base::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
      bool ok = epoll.valid() && WatchFile(epoll.get(), changed, kSetChanged);
      for (const base::UniqueFd& fd : wait_loop_.tun_files) {
        ok = ok && WatchFile(epoll.get(), fd.get(), kTunReady);
      }
      if (!ok) {
        read_error = base::SystemError("epoll", errno);
        break;
      }
      std::erase_if(wait_loop_.receivers, [&](std::unique_ptr<AdoptedReceiver>& adopted) {
        const auto data = reinterpret_cast<std::uintptr_t>(adopted.get());
        if (std::all_of(adopted->fn.wait_files.begin(), adopted->fn.wait_files.end(),
                        [&](int fd) { return WatchFile(epoll.get(), fd, data); })) {
          return false;
        }
        // A file that cannot be watched (a bind closing behind the device's back): a routine of
        // its own receives until the function reports why.
        StartReceiveRoutine(adopted->batch_size, std::move(adopted->fn), 0);
        ++wait_loop_.generation;
        return true;
      });
      if (wait_loop_.generation.load() != watched) continue;
    }
    // Packets the last read held back are there already, whatever the files show.
    const bool held = tun_read_.nonblocking->PacketsHeld();
    const int ready = ::epoll_wait(epoll.get(), events.data(), kEventsPerWait, held ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = base::SystemError("epoll_wait", errno);
      break;
    }
    bool tun_ready = held;
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
      if (data == kSetChanged) {
        eventfd_t count = 0;
        ::eventfd_read(changed, &count);
      } else if (data == kTunReady) {
        tun_ready = true;
      } else {
        ServeAdoptedReceiver(reinterpret_cast<AdoptedReceiver*>(data), watched);
      }
    }
    if (!tun_ready) continue;
    tun::BatchResult read;
    {
      base::MutexLock lock(tun_read_.mutex);
      read = ReadTUNLocked(false);
      if (ReadBroughtLocked(read) || !read.error.ok())
        StageTUNReadLocked(read, QueueWait::kForRoom);
    }
    if (!read.error.ok() && !read.error.Is(tun::ErrTooManySegments)) {
      read_error = read.error;
      break;
    }
  }

  // The adopted functions go on in routines of their own until their bind closes.
  base::MutexLock lock(wait_loop_.mutex);
  wait_loop_.open = false;
  ++wait_loop_.generation;
  for (auto& adopted : wait_loop_.receivers) {
    log_.Verbosef("Routine: receive incoming {} - stopped", adopted->name);
    StartReceiveRoutine(adopted->batch_size, std::move(adopted->fn), 0);
  }
  wait_loop_.receivers.clear();
  wait_loop_.changed.Reset();
  wait_loop_.tun_files.clear();
  return read_error;
}

}  // namespace cv::wireguard::device
