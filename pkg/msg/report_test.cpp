#include "pkg/msg/report.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/msg/msg_testing.h"

namespace cv::msg {
namespace {

using testing::Compact;
using testing::DecodeText;
using testing::RoundTrip;

// Every section and field set, in declaration order.
constexpr std::string_view kFullReport = R"json({
  "os": {"name": "windows", "arch": "amd64"},
  "owner": {"email": "owner@example.com", "publicKeys": []},
  "tunnelInterface": {
    "stunServerUrls": ["stun:stun.example.com:3478"],
    "address": "100.64.0.2/10",
    "addressSignature": "c2lnLWE=",
    "domain": "corp.example",
    "searchDomains": ["corp.example"],
    "publicKey": "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=",
    "publicKeySignature": "",
    "username": "svc",
    "encPassword": "enc-secret"
  },
  "tunnelPeers": [
    {"serial": "node-b", "isUp": true, "publicKey": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
     "publicKeySignature": "c2lnLWI=", "allowedIps": ["100.64.0.3/32"], "persistentKeepalive": 25}
  ],
  "relay": {"selectedServers": [{"hostname": "relay1.example.com", "ipv4": "192.0.2.1"}]},
  "wlan": {"ssid": "corp", "countryCode": "DE", "encWpaPsk": "enc-psk", "activationMode": "always",
           "ownerEncWpaPsk": [{"publicKey": "pk1", "encWpaPsk": "enc-for-pk1"}]},
  "software": {"registry": "", "username": "", "password": "",
               "images": [{"program": "agent", "image": "corvad", "version": "1.2.3"},
                          {"program": "os", "image": "base", "version": "2024.1"}]},
  "speedTest": {"type": "upload", "server": "speed.example.com", "runUntil": "", "resultCount": 1,
                "results": [{"date": "2024-05-01T10:00:00+02:00", "type": "upload",
                             "server": "speed.example.com", "duration": 10,
                             "throughput": {"rxBps": 0, "txBps": 99}}]},
  "debug": {"preventDirectLink": false},
  "l4Gateway": {
    "portMappings": [
      {"id": "pm-1", "nodeName": "Node B", "nodeSerial": "node-b", "serviceName": "ssh",
       "activate": true, "protocol": "tcp", "privateIp": "10.1.0.5", "privatePort": 22,
       "publicPort": 2222, "signature": "c2lnLWI=", "status": "active",
       "publicServiceName": "ssh-b", "publicHostname": "gw.example.com", "publicIp": "203.0.113.9",
       "error": ""},
      {"id": "pm-2", "nodeName": "", "nodeSerial": "", "serviceName": "", "activate": false,
       "protocol": "", "privateIp": "", "privatePort": 0, "publicPort": 0, "signature": "",
       "status": ""}
    ]
  },
  "security": {
    "settings": {"config": {"requiresManifestSignature": false}, "seals": []},
    "manifest": {"id": "m-1", "seals": [{"version": 3, "hash": "h3", "signature": "c2lnLWE="}]}
  },
  "ingress": {"domainName": "ingress.example.com"},
  "attachedNetworks": [
    {"address": "10.1.0.0/16", "ifName": "eth0", "gwMac": "00:11:22:33:44:55", "name": "Office",
     "type": "lan",
     "dns": {"resolvers": [{"address": "10.1.0.53", "port": 53, "transports": ["udp"],
                            "source": "dhcp", "searchDomains": ["corp.example"], "priority": 1}],
             "matchDomains": ["corp.example"], "searchDomains": ["corp.example"],
             "reverseZones": ["1.10.in-addr.arpa"]}},
    {"ifName": "eth1", "dns": {"resolvers": null}}
  ],
  "connectivity": {"srcTargets": [], "dstTargets": [
    {"srcNodeId": "n1", "dstNodeId": "n2", "targetId": "AAECAwQFBgcICQoL"}]}
})json";

TEST(ReportTest, FullReportRoundTripsUnchanged) {
  EXPECT_EQ(RoundTrip<Report>(kFullReport), Compact(kFullReport));
}

TEST(ReportTest, KeepsAbsentEmptyAndNullApart) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"filled by no component", "{}", "{}"},
      {"empty attached networks stay", R"({"attachedNetworks":[]})", R"({"attachedNetworks":[]})"},
      {"nil target lists are written as null", R"({"connectivity":{}})",
       R"({"connectivity":{"srcTargets":null,"dstTargets":null}})"},
      {"signatures: absent, empty and set differ",
       R"({"tunnelInterface":{"address":"a","addressSignature":"c2lnLWE=","publicKey":""}})",
       R"({"tunnelInterface":{"address":"a","addressSignature":"c2lnLWE=","publicKey":""}})"},
      {"os without fields", R"({"os":{"name":"","arch":""}})", R"({"os":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip<Report>(c.input), Compact(c.want));
  }
}

TEST(ReportTest, EqualityTellsAbsentFromEmpty) {
  Report absent;
  Report empty;
  empty.attached_networks.emplace();
  EXPECT_NE(absent, empty);

  Report nil_targets;
  nil_targets.connectivity.emplace();
  Report empty_targets = nil_targets;
  empty_targets.connectivity->src_targets.emplace();
  EXPECT_NE(nil_targets, empty_targets);

  // Embedded request fields take part in the comparison too.
  Report wlan_a = DecodeText<Report>(R"({"wlan":{"ssid":"a"}})");
  Report wlan_b = DecodeText<Report>(R"({"wlan":{"ssid":"b"}})");
  EXPECT_NE(wlan_a, wlan_b);
  EXPECT_EQ(wlan_a, DecodeText<Report>(R"({"wlan":{"ssid":"a"}})"));
}

}  // namespace
}  // namespace cv::msg
