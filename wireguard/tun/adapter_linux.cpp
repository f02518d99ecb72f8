// The tunnel adapter on Linux: a TUN interface (IFF_TUN | IFF_NO_PI, one IP packet per read or
// write) opened by name through /dev/net/tun. What Wintun's session offers maps as follows:
// - the receive ring is the interface's transmit queue, sized to hold the ring's capacity in
//   packets of the interface MTU; the send ring is the TUN file's send buffer, so a host that
//   has not yet taken ring-capacity bytes makes writes fail with EAGAIN (ErrRingFull);
// - the read-wait event is poll on the non-blocking TUN file together with an eventfd that
//   SignalReadWait makes readable for good;
// - the session ending on the driver's side is EBADFD (the interface was deleted);
// - starting the session sets the interface up, as a Wintun adapter is up while its session
//   runs; the LUID is the interface index.
// - offloads: the file is opened with IFF_VNET_HDR and asks for checksum and TCP segmentation
//   offload for IPv4 and IPv6, and UDP segmentation where the kernel has it (then UDP is
//   coalesced on writes as well); a kernel that refuses offloads still wraps each packet in a
//   virtio_net_hdr, only never a segmented one.
// The interface is removed when its file is closed, unless it existed (persistent) before.
// Interface ioctls go through a socket made at creation, so they reach the interface in the
// network namespace it was created in, whichever thread calls them later.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/strings.h"
#include "wireguard/tun/adapter.h"
#include "wireguard/tun/virtio_hdr.h"

// UDP segmentation offload arrived with Linux 6.2, after the headers Debian installs.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace cv::wireguard::tun {
namespace {

constexpr char kCloneDevice[] = "/dev/net/tun";
constexpr std::size_t kMaxParts = 128;

// Asks for the offloads the engine handles, the widest set the kernel takes; true when that
// includes UDP segmentation (a kernel that has it takes UDP segmentation-offload packets too).
bool EnableOffloads(int tun_fd) {
  constexpr unsigned kTCP = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  constexpr unsigned kUDP = TUN_F_USO4 | TUN_F_USO6;
  for (const unsigned offloads : {kTCP | kUDP, kTCP, unsigned{TUN_F_CSUM}}) {
    if (::ioctl(tun_fd, TUNSETOFFLOAD, offloads) == 0) return (offloads & kUDP) != 0;
  }
  return false;
}

using base::ErrnoText;
using base::SystemError;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

ifreq RequestFor(const std::string& name) {
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), sizeof request.ifr_name - 1));
  return request;
}

class LinuxSession final : public Session {
 public:
  LinuxSession(int tun_fd, FileDescriptor read_wait, bool offloads, bool udp_segmentation)
      : tun_fd_(tun_fd),
        read_wait_(std::move(read_wait)),
        offloads_(offloads),
        udp_segmentation_(udp_segmentation) {}

  bool OffloadsOn() const override { return offloads_; }
  bool UDPSegmentationOn() const override { return udp_segmentation_; }

  base::Result<std::size_t> ReceivePacket(std::span<std::uint8_t> dst) override {
    for (;;) {
      const ssize_t n = ::read(tun_fd_, dst.data(), dst.size());
      // A packet longer than dst arrives cut to it; never report more than was copied.
      if (n >= 0) return std::min(static_cast<std::size_t>(n), dst.size());
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrNoMoreItems;
      if (errno == EBADFD) return ErrSessionEnded;
      return SystemError("read", errno);
    }
  }

  base::Error WaitForPackets() override {
    pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {read_wait_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return SystemError("poll", errno);
    return {};
  }

  bool PacketsWaiting() override {
    pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {read_wait_.get(), POLLIN, 0}};
    return ::poll(fds, 2, 0) != 0;  // an error, too, is for the read to report
  }

  std::vector<int> WaitFiles() const override { return {tun_fd_, read_wait_.get()}; }

  void SignalReadWait() override {
    const std::uint64_t one = 1;
    // Fails only when the counter is saturated, which keeps it readable all the same.
    (void)!::write(read_wait_.get(), &one, sizeof one);
  }

  base::Error SendPacket(std::span<const std::span<const std::uint8_t>> parts) override {
    if (parts.size() > kMaxParts) return base::Errorf("packet in {} parts", parts.size());
    std::array<iovec, kMaxParts> iov;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      iov[i] = {const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
    }
    for (;;) {
      if (::writev(tun_fd_, iov.data(), static_cast<int>(parts.size())) >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return ErrRingFull;
      if (errno == EBADFD) return ErrSessionEnded;
      return SystemError("write", errno);
    }
  }

 private:
  const int tun_fd_;  // owned by the adapter, which outlives the session
  FileDescriptor read_wait_;
  const bool offloads_;
  const bool udp_segmentation_;
};

class LinuxAdapter final : public Adapter {
 public:
  LinuxAdapter(FileDescriptor tun, FileDescriptor control, std::string name, int index,
               bool offloads, bool udp_segmentation)
      : tun_(std::move(tun)),
        control_(std::move(control)),
        name_(std::move(name)),
        index_(index),
        offloads_(offloads),
        udp_segmentation_(udp_segmentation) {}

  std::string Name() const override { return name_; }
  std::uint64_t LUID() const override { return static_cast<std::uint64_t>(index_); }

  base::Error SetMTU(int mtu) override {
    ifreq request = RequestFor(name_);
    request.ifr_mtu = mtu;
    if (::ioctl(control_.get(), SIOCSIFMTU, &request) < 0) {
      return SystemError(fmt::format("setting MTU {} on {}", mtu, name_), errno);
    }
    mtu_ = mtu;
    return {};
  }

  base::Result<std::unique_ptr<Session>> StartSession(std::uint32_t ring_capacity) override {
    int send_buffer = static_cast<int>(ring_capacity);
    if (::ioctl(tun_.get(), TUNSETSNDBUF, &send_buffer) < 0) {
      return SystemError("setting the send buffer", errno);
    }
    ifreq request = RequestFor(name_);
    request.ifr_qlen =
        static_cast<int>(ring_capacity / static_cast<std::uint32_t>(std::max(mtu_, 1)));
    request.ifr_qlen = std::max(request.ifr_qlen, 1);
    if (::ioctl(control_.get(), SIOCSIFTXQLEN, &request) < 0) {
      return SystemError("setting the transmit queue length", errno);
    }
    request = RequestFor(name_);
    if (::ioctl(control_.get(), SIOCGIFFLAGS, &request) < 0) {
      return SystemError(fmt::format("reading the flags of {}", name_), errno);
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control_.get(), SIOCSIFFLAGS, &request) < 0) {
      return SystemError(fmt::format("setting {} up", name_), errno);
    }
    FileDescriptor read_wait(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (read_wait.get() < 0) return SystemError("eventfd", errno);
    return std::unique_ptr<Session>(
        new LinuxSession(tun_.get(), std::move(read_wait), offloads_, udp_segmentation_));
  }

 private:
  FileDescriptor tun_;
  FileDescriptor control_;
  const std::string name_;
  const int index_;
  const bool offloads_;
  const bool udp_segmentation_;
  int mtu_ = 1500;  // the TUN driver's default until SetMTU
};

}  // namespace

base::Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name,
                                                     const std::optional<GUID>&,
                                                     Offloads offloads) {
  // Linux interfaces have no GUID: the requested one has nothing to apply to.
  if (name.size() >= IFNAMSIZ) {
    return base::Errorf("interface name {} is longer than {} bytes", base::Quote(name),
                        IFNAMSIZ - 1);
  }
  FileDescriptor tun(::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) return SystemError(fmt::format("open {}", kCloneDevice), errno);
  ifreq request = RequestFor(std::string(name));
  const bool vnet = offloads == Offloads::kOn;
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
  if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) {
    return SystemError(fmt::format("creating TUN interface {}", base::Quote(name)), errno);
  }
  const bool udp_segmentation = vnet && EnableOffloads(tun.get());
  std::string actual(request.ifr_name, strnlen(request.ifr_name, sizeof request.ifr_name));
  FileDescriptor control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return SystemError("socket", errno);
  request = RequestFor(actual);
  if (::ioctl(control.get(), SIOCGIFINDEX, &request) < 0) {
    return SystemError(fmt::format("reading the index of {}", actual), errno);
  }
  const int index = request.ifr_ifindex;
  return std::unique_ptr<Adapter>(new LinuxAdapter(
      std::move(tun), std::move(control), std::move(actual), index, vnet, udp_segmentation));
}

// The TUN driver is part of the running kernel: its version is the kernel's, as major << 16 |
// minor (the form of Wintun's driver version).
base::Result<std::uint32_t> RunningDriverVersion() {
  utsname names{};
  if (::uname(&names) != 0) return SystemError("uname", errno);
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(names.release, "%u.%u", &major, &minor) != 2 || major == 0) {
    return base::Errorf("unknown kernel release {}", base::Quote(names.release));
  }
  return static_cast<std::uint32_t>(major << 16 | (minor & 0xffff));
}

}  // namespace cv::wireguard::tun
