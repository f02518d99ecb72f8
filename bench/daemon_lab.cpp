// Daemons of the end-to-end lab for bench/tunnel-throughput and bench/tunnel-scale: builds the
// lab, starts the daemons of its first nodes (a, then b, then c), waits until every pair of them
// reports linkType "direct" and each lists its peers (the other daemons and the synthetic
// peers), prints
// per node "ns_<side> <name>", "tunnel_<side> <address>", "underlay_<side> <address>",
// "pid_<side> <pid>" and "peers_<side> <rows>", then "ready"; keeps them running until
// standard input ends, and removes everything. Run as root.
//
// Usage: bench_daemon_lab [--daemons 1-3] [--routed] [--synthetic-peers N] [--log-level LEVEL]
//   --routed: the NATs only route, so a and b reach each other on their own addresses.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/lab/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace e2e = cv::lab::e2e;

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--daemons 1-3] [--routed] [--synthetic-peers N] [--log-level LEVEL]\n",
               program);
  return 2;
}

// Waits until node lists want peer rows; false after the watchdog of 300 s.
bool AwaitPeerCount(const e2e::Lab& lab, int node, std::size_t want) {
  for (int i = 0; i < 1200; ++i) {
    if (lab.PeerCount(node) == want) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  e2e::LabOptions options{.log_level = "info"};
  int daemons = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--routed") {
      options.nat = false;
    } else if (arg == "--daemons" && has_value) {
      daemons = std::atoi(argv[++i]);
      if (daemons < 1 || daemons > e2e::kNodes) return Usage(argv[0]);
    } else if (arg == "--synthetic-peers" && has_value) {
      options.synthetic_peers = std::atoi(argv[++i]);
    } else if (arg == "--log-level" && has_value) {
      options.log_level = argv[++i];
    } else {
      return Usage(argv[0]);
    }
  }
  if (std::string why = cv::lab::LabUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "lab unavailable: %s\n", why.c_str());
    return 1;
  }
  auto lab = e2e::Lab::Create(options);
  if (!lab.ok()) {
    std::fprintf(stderr, "building the lab: %s\n", lab.error().Message().c_str());
    return 1;
  }
  // The organisation hands out identities in node order.
  for (int n = 0; n < daemons; ++n) {
    if (cv::base::Error err = (*lab)->Start(n)) {
      std::fprintf(stderr, "starting node %s: %s\n", e2e::kNodeSpecs[n].side,
                   err.Message().c_str());
      return 1;
    }
  }
  for (int from = 0; from < daemons; ++from) {
    for (int to = 0; to < daemons; ++to) {
      if (from == to) continue;
      auto row = (*lab)->AwaitPeer(from, to, e2e::LinkIs("direct"), 300s);
      if (!row.ok()) {
        std::fprintf(stderr, "%s\n", row.error().Message().c_str());
        return 1;
      }
    }
  }
  for (int n = 0; n < daemons; ++n) {
    const e2e::NodeSpec& spec = e2e::kNodeSpecs[n];
    const std::size_t want = static_cast<std::size_t>(daemons - 1 + options.synthetic_peers);
    if (!AwaitPeerCount(**lab, n, want)) {
      std::fprintf(stderr, "node %s lists %zu peers, not %zu\n", spec.side, (*lab)->PeerCount(n),
                   want);
      return 1;
    }
    std::printf("ns_%s %s\ntunnel_%s %s\nunderlay_%s %s\npid_%s %d\npeers_%s %zu\n", spec.side,
                (*lab)->Node(n).name().c_str(), spec.side, spec.tunnel_address, spec.side,
                spec.underlay, spec.side, static_cast<int>((*lab)->DaemonPid(n)), spec.side, want);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
