// Two engines in two network namespaces for bench/tunnel-throughput: sets the lab tunnel up,
// prints the namespace names ("ns_a <name>", "ns_b <name>"), the addresses and "ready", then
// keeps the engines running until standard input ends, and removes everything. Run as root.
#include <cstdio>
#include <iostream>
#include <string>

#include "wireguard/device/tunnel_lab.h"

int main() {
  using cv::wireguard::device::lab_tunnel::LabTunnel;
  if (std::string why = cv::lab::LabUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "lab unavailable: %s\n", why.c_str());
    return 1;
  }
  auto tunnel = LabTunnel::Create();
  if (!tunnel.ok()) {
    std::fprintf(stderr, "setting up the lab tunnel: %s\n", tunnel.error().Message().c_str());
    return 1;
  }
  auto& a = (*tunnel)->a();
  auto& b = (*tunnel)->b();
  std::printf("ns_a %s\nns_b %s\nwan_b %s\ntunnel_b %s\nready\n", a.ns->name().c_str(),
              b.ns->name().c_str(), b.wan_address.c_str(), b.tunnel_address.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
