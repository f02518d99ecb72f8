// The DNS service behind a real TUN device for bench/dns-throughput. Namespace "host": the
// host's address 100.64.0.7/10 on the TUN, the in-tunnel stack with 100.100.0.53 serving the DNS
// server with its real resolver stages; its host resolver (a resolv.conf of its own) is unbound
// at 10.54.0.1 in namespace "up", joined by a veth. unbound answers the names
// host-0.bench.example ... host-<names-1>.bench.example from its local data. Prints
// "ns_host <name>", "ns_up <name>", "unbound 10.54.0.1" and "ready", then serves until standard
// input ends and removes everything. Run as root.
//
// Usage: bench_dns_lab [--names N]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/netip.h"
#include "logging/logger.h"
#include "pkg/platform/platdns/resolv_conf_applier.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/platform/plattun/manager.h"
#include "pkg/platform/plattun/packet_processing_device.h"
#include "pkg/runtime/component/dns/dns_relay.h"
#include "pkg/runtime/component/dns/resolver_stages.h"
#include "pkg/runtime/component/dns/server.h"
#include "pkg/runtime/component/dns/transport.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"

namespace {

namespace fs = std::filesystem;
namespace dns = cv::component::dns;
namespace lab = cv::lab;
namespace base = cv::base;

constexpr int kMTU = 1280;
constexpr char kUnbound[] = "10.54.0.1";

std::string UnboundConfig(const std::string& dir, int names) {
  std::string conf = fmt::format(
      "server:\n  interface: {}\n  port: 53\n  access-control: 0.0.0.0/0 allow\n"
      "  username: \"\"\n  chroot: \"\"\n  directory: \"{}\"\n  pidfile: \"\"\n"
      "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  do-ip6: no\n  num-threads: 2\n"
      "  local-zone: \"bench.example.\" static\n",
      kUnbound, dir);
  for (int i = 0; i < names; ++i) {
    conf += fmt::format("  local-data: \"host-{}.bench.example. 3600 IN A 10.55.{}.{}\"\n", i,
                        i / 250, 1 + i % 250);
  }
  return conf + "remote-control:\n  control-enable: no\n";
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_dns_lab: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int names = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--names" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      names = std::atoi(argv[++i]);
      continue;
    }
    std::fprintf(stderr, "usage: %s [--names N]\n", argv[0]);
    return 2;
  }
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) return Fail(why);
  std::string dir = (fs::temp_directory_path() / "cv-dns-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return Fail("no folder");
  int status = 0;
  {
    auto host = lab::Netns::Create("dnsbench");
    auto up = lab::Netns::Create("dnsup");
    if (!host.ok() || !up.ok()) return Fail("no namespaces");
    if (base::Error err = (*host)->AddVeth("up0", **up, "up0")) return Fail(err.Message());
    if (base::Error err = (*host)->IpBatch({"link set lo up", "addr add 10.54.0.2/24 dev up0"})) {
      return Fail(err.Message());
    }
    if (base::Error err = (*up)->IpBatch({"link set lo up", "addr add 10.54.0.1/24 dev up0"})) {
      return Fail(err.Message());
    }
    std::ofstream(dir + "/unbound.conf") << UnboundConfig(dir, names);
    std::ofstream(dir + "/resolv.conf") << fmt::format("nameserver {}\n", kUnbound);
    auto unbound = lab::Process::Start(
        {"ip", "netns", "exec", (*up)->name(), "unbound", "-d", "-c", dir + "/unbound.conf"});
    if (!unbound.ok()) return Fail(unbound.error().Message());
    if (base::Error err = (*unbound)->AwaitLine("start of service").error()) {
      return Fail(err.Message());
    }
    // Every thread of the service starts inside the host namespace, so its exchanges with the
    // host resolver use that namespace's sockets; the process ends with them.
    base::Error ran = (*host)->Run([&] {
      auto stack = cv::platstack::New(kMTU);
      if (!stack.ok()) {
        status = Fail(stack.error().Message());
        return;
      }
      if (base::Error err = (*stack)->SetLocalPrefixes(
              {base::MustParsePrefix("100.100.0.53/32"), base::MustParsePrefix("100.64.0.7/32")})) {
        status = Fail(err.Message());
        return;
      }
      auto native = cv::plattun::NewNativeTunnelDevice("cvt0", kMTU, {});
      if (!native.ok()) {
        status = Fail(native.error().Message());
        return;
      }
      auto device = cv::plattun::WrapTunnelDeviceWithLocalPacketEndpoints(*native, {}, {*stack});
      if (!device.ok()) {
        status = Fail(device.error().Message());
        return;
      }
      if (base::Error err =
              (*host)->IpBatch({"addr add 100.64.0.7/10 dev cvt0", "link set cvt0 up"})) {
        status = Fail(err.Message());
        return;
      }
      // The engine's place: packets for peers are dropped; reading hands the host's packets for
      // the stack's addresses to the stack.
      std::thread engine([&device] {
        const std::size_t batch = static_cast<std::size_t>(std::max(1, (*device)->BatchSize()));
        std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(65536));
        std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
        std::vector<std::size_t> sizes(batch);
        while (!(*device)->Read(bufs, sizes, 0).error) {
        }
      });
      dns::ServerOptions options;
      options.log = cv::logging::NewLogger("DNS");
      options.stages = dns::NewResolverStages();
      options.dns_manager = cv::platdns::NewManagerLinux({dir + "/resolv.conf", dir + "/backup"});
      std::shared_ptr<dns::DNS> server = dns::NewDNSWithRelay(std::move(options), {});
      server->Start().IgnoreError();  // never fails
      if (base::Error err = server->StartTunnel(dns::NewTunnelStack(*stack))) {
        status = Fail(err.Message());
      } else if (auto bound = server->BindTunnelAddress(base::MustParsePrefix("100.64.0.7/10"));
                 !bound.ok()) {
        status = Fail(bound.error().Message());
      } else {
        std::printf("ns_host %s\nns_up %s\nunbound %s\nready\n", (*host)->name().c_str(),
                    (*up)->name().c_str(), kUnbound);
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line);) {
        }
      }
      server->StopTunnel();
      server->Stop();
      (*device)->Close().IgnoreError();
      engine.join();
      (*stack)->Close().IgnoreError();
    });
    if (ran) status = Fail(ran.Message());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
