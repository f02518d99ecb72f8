// Two engines in two network namespaces for bench/tunnel-throughput: sets the lab tunnel up,
// prints the namespace names ("ns_a <name>", "ns_b <name>"), the addresses, the TUN offload
// state it runs with ("offloads <state>") and "ready", then keeps the engines running until
// standard input ends, and removes everything. Run as root.
//
// Usage: bench_tunnel_pair [--offloads on|off]
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "wireguard/device/tunnel_lab.h"

int main(int argc, char** argv) {
  using cv::wireguard::device::lab_tunnel::LabTunnel;
  std::string offloads = "on";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--offloads" && i + 1 < argc &&
        (std::string_view(argv[i + 1]) == "on" || std::string_view(argv[i + 1]) == "off")) {
      offloads = argv[++i];
      continue;
    }
    std::fprintf(stderr, "usage: %s [--offloads on|off]\n", argv[0]);
    return 2;
  }
  if (std::string why = cv::lab::LabUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "lab unavailable: %s\n", why.c_str());
    return 1;
  }
  namespace tun = cv::wireguard::tun;
  const tun::Offloads asked = offloads == "on" ? tun::Offloads::kOn : tun::Offloads::kOff;
  auto tunnel = LabTunnel::Create({}, {.offloads = asked});
  if (!tunnel.ok()) {
    std::fprintf(stderr, "setting up the lab tunnel: %s\n", tunnel.error().Message().c_str());
    return 1;
  }
  auto& a = (*tunnel)->a();
  auto& b = (*tunnel)->b();
  std::printf("ns_a %s\nns_b %s\nwan_b %s\ntunnel_b %s\noffloads %s\nready\n", a.ns->name().c_str(),
              b.ns->name().c_str(), b.wan_address.c_str(), b.tunnel_address.c_str(),
              offloads.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
