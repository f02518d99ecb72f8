// The floor of bench/tunnel-throughput: what any user-space tunnel pays on this machine. Two
// namespaces joined by a veth ("wan0", 192.168.78.1 and .2), each with a plain TUN device "fl0"
// (10.78.0.1 and .2, no offloads) and one thread that forwards between it and a UDP socket: a
// packet read from the TUN device goes as one datagram to the other side, a datagram received is
// written to the TUN device. No crypto, no batching, no second thread: the wake-ups and copies
// alone. Prints "ns_a", "ns_b", "wan_b", "tunnel_b" and "ready" as bench_tunnel_pair does, then
// forwards until standard input ends and removes everything. Run as root.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "tests/lab/netns.h"

namespace {

constexpr std::uint16_t kPort = 51900;
constexpr char kTunName[] = "fl0";

struct Side {
  std::unique_ptr<cv::lab::Netns> ns;
  std::string wan_address;
  std::string tunnel_address;
  cv::base::UniqueFd tun;
  cv::base::UniqueFd udp;
};

bool Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  return false;
}

// Inside the side's namespace: the TUN device and the socket, connected to the other side.
bool OpenHere(Side& self, const Side& other) {
  self.tun = cv::base::UniqueFd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!self.tun.valid()) return Fail("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, kTunName, IFNAMSIZ - 1);
  if (ioctl(self.tun.get(), TUNSETIFF, &request) != 0) return Fail("TUNSETIFF");
  self.udp = cv::base::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!self.udp.valid()) return Fail("socket");
  sockaddr_in local{
      .sin_family = AF_INET, .sin_port = htons(kPort), .sin_addr = {}, .sin_zero = {}};
  inet_pton(AF_INET, self.wan_address.c_str(), &local.sin_addr);
  if (bind(self.udp.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Fail("bind");
  }
  sockaddr_in remote = local;
  inet_pton(AF_INET, other.wan_address.c_str(), &remote.sin_addr);
  if (connect(self.udp.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return Fail("connect");
  }
  return true;
}

bool Open(Side& self, const Side& other) {
  bool opened = false;
  if (auto err = self.ns->Run([&] { opened = OpenHere(self, other); })) {
    std::fprintf(stderr, "entering %s: %s\n", self.ns->name().c_str(), err.Message().c_str());
    return false;
  }
  if (!opened) return false;
  if (auto err = self.ns->IpBatch({"addr add " + self.tunnel_address + "/24 dev " + kTunName,
                                   std::string("link set ") + kTunName + " mtu 1420 up"})) {
    std::fprintf(stderr, "configuring %s: %s\n", kTunName, err.Message().c_str());
    return false;
  }
  return true;
}

// One thread, one poll over both files and the stop event: each readable file is drained into
// the other until it would block.
void Forward(const Side& side, int stop) {
  std::array<unsigned char, 65536> buffer{};
  std::array<pollfd, 3> files{
      {{side.tun.get(), POLLIN, 0}, {side.udp.get(), POLLIN, 0}, {stop, POLLIN, 0}}};
  fcntl(side.tun.get(), F_SETFL, O_NONBLOCK);
  fcntl(side.udp.get(), F_SETFL, O_NONBLOCK);
  while (poll(files.data(), files.size(), -1) >= 0 || errno == EINTR) {
    if (files[2].revents != 0) return;
    if (files[0].revents & POLLIN) {
      for (ssize_t n; (n = read(side.tun.get(), buffer.data(), buffer.size())) > 0;) {
        send(side.udp.get(), buffer.data(), static_cast<std::size_t>(n), 0);
      }
    }
    if (files[1].revents & POLLIN) {
      for (ssize_t n; (n = recv(side.udp.get(), buffer.data(), buffer.size(), 0)) > 0;) {
        if (write(side.tun.get(), buffer.data(), static_cast<std::size_t>(n)) < 0) break;
      }
    }
  }
}

}  // namespace

int main() {
  if (std::string why = cv::lab::LabUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "lab unavailable: %s\n", why.c_str());
    return 1;
  }
  Side a{.ns = nullptr,
         .wan_address = "192.168.78.1",
         .tunnel_address = "10.78.0.1",
         .tun = {},
         .udp = {}};
  Side b{.ns = nullptr,
         .wan_address = "192.168.78.2",
         .tunnel_address = "10.78.0.2",
         .tun = {},
         .udp = {}};
  for (Side* side : {&a, &b}) {
    auto ns = cv::lab::Netns::Create("fl");
    if (!ns.ok()) {
      std::fprintf(stderr, "creating a namespace: %s\n", ns.error().Message().c_str());
      return 1;
    }
    side->ns = std::move(*ns);
  }
  if (auto err = a.ns->AddVeth("wan0", *b.ns, "wan0")) {
    std::fprintf(stderr, "adding the veth: %s\n", err.Message().c_str());
    return 1;
  }
  for (Side* side : {&a, &b}) {
    if (auto err = side->ns->IpBatch({"addr add " + side->wan_address + "/24 dev wan0",
                                      "link set wan0 up", "link set lo up"})) {
      std::fprintf(stderr, "configuring wan0: %s\n", err.Message().c_str());
      return 1;
    }
  }
  if (!Open(a, b) || !Open(b, a)) return 1;
  cv::base::UniqueFd stop(eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) {
    Fail("eventfd");
    return 1;
  }
  {
    std::jthread forward_a([&] { Forward(a, stop.get()); });
    std::jthread forward_b([&] { Forward(b, stop.get()); });
    std::printf("ns_a %s\nns_b %s\nwan_b %s\ntunnel_b %s\nready\n", a.ns->name().c_str(),
                b.ns->name().c_str(), b.wan_address.c_str(), b.tunnel_address.c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    const std::uint64_t one = 1;
    if (write(stop.get(), &one, sizeof one) < 0) {
      Fail("stopping");
      std::_Exit(1);  // the forwarders would never end
    }
  }
  return 0;
}
