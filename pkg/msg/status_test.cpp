#include "pkg/msg/status.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/msg/msg_testing.h"

namespace cv::msg {
namespace {

using testing::Compact;
using testing::RoundTrip;

// Every field set; 32-bit floats keep their short decimal form.
constexpr std::string_view kFullStatus = R"json({
  "os": {
    "cpuUsage": 12.3, "ramTotalMb": 16384, "ramUsedMb": 8123.5, "diskTotalMb": 512000,
    "diskUsedMb": 0.1, "openFiles": 321, "netUplinkLatency": 42.7,
    "netUplinkThroughput": {"rxBps": 1000, "txBps": 2000},
    "netWgThroughput": {"rxBps": 18446744073709551615, "txBps": 0},
    "netUserThroughput": {"rxBps": 5, "txBps": 6},
    "uptime": 86400
  },
  "tunnelPeers": [
    {"serial": "node-b", "isLinkUp": true, "linkType": "direct", "endpoint": "192.0.2.7:51820",
     "linkToggleDate": "2024-05-01T10:00:00.5Z", "latency": 3.25,
     "throughput": {"rxBps": 10, "txBps": 20}, "error": "handshake timeout"},
    {"serial": "node-c", "isLinkUp": false, "linkType": "",
     "linkToggleDate": "0001-01-01T00:00:00Z", "throughput": {"rxBps": 0, "txBps": 0}}
  ],
  "attachedNetworks": [
    {"networkId": "net-1", "ifName": "eth0", "address": "10.1.0.2/16", "gwMac": "00:11:22:33:44:55",
     "isIfUp": true, "throughput": {"rxBps": 7, "txBps": 8}},
    {"ifName": "wlan0", "isIfUp": false, "throughput": {"rxBps": 0, "txBps": 0}}
  ]
})json";

TEST(StatusTest, FullStatusRoundTripsUnchanged) {
  EXPECT_EQ(RoundTrip<Status>(kFullStatus), Compact(kFullStatus));
}

TEST(StatusTest, KeepsAbsentEmptyAndDefaults) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"nothing filled", "{}", "{}"},
      {"empty lists stay", R"({"tunnelPeers":[],"attachedNetworks":[]})",
       R"({"tunnelPeers":[],"attachedNetworks":[]})"},
      {"peer defaults: zero toggle date kept, zero latency dropped",
       R"({"tunnelPeers":[{"latency":0}]})",
       R"({"tunnelPeers":[{"serial":"","isLinkUp":false,"linkType":"",)"
       R"("linkToggleDate":"0001-01-01T00:00:00Z","throughput":{"rxBps":0,"txBps":0}}]})"},
      {"whole numbers have no fraction", R"({"tunnelPeers":[{"latency":12.0}]})",
       R"({"tunnelPeers":[{"serial":"","isLinkUp":false,"linkType":"",)"
       R"("linkToggleDate":"0001-01-01T00:00:00Z","latency":12,)"
       R"("throughput":{"rxBps":0,"txBps":0}}]})"},
      {"interface down is written", R"({"attachedNetworks":[{"ifName":"eth1"}]})",
       R"({"attachedNetworks":[{"ifName":"eth1","isIfUp":false,)"
       R"("throughput":{"rxBps":0,"txBps":0}}]})"},
      {"os defaults: zero uplink latency dropped", R"({"os":{}})",
       R"({"os":{"cpuUsage":0,"ramTotalMb":0,"ramUsedMb":0,"diskTotalMb":0,)"
       R"("diskUsedMb":0,"openFiles":0,"netUplinkThroughput":{"rxBps":0,"txBps":0},)"
       R"("netWgThroughput":{"rxBps":0,"txBps":0},"netUserThroughput":{"rxBps":0,"txBps":0},)"
       R"("uptime":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip<Status>(c.input), Compact(c.want));
  }
}

}  // namespace
}  // namespace cv::msg
