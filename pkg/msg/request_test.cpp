#include "pkg/msg/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/msg/msg_testing.h"

namespace cv::msg {
namespace {

using testing::Compact;
using testing::DecodeError;
using testing::DecodeText;
using testing::RoundTrip;

// Every section and every field set, in declaration order, so that decoding and encoding must
// give the document back unchanged.
constexpr std::string_view kFullRequest = R"json({
  "owner": {"email": "owner@example.com", "publicKeys": ["pk1", "pk2"]},
  "tunnelInterface": {
    "stunServerUrls": ["stun:stun.example.com:3478"],
    "address": "100.64.0.2/10",
    "domain": "corp.example",
    "searchDomains": ["corp.example", "lab.example"]
  },
  "tunnelPeers": [
    {
      "serial": "node-b",
      "name": "Node B",
      "isUp": true,
      "publicKey": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
      "publicKeySignature": "c2lnLWE=",
      "username": "svc",
      "encPassword": "enc-secret",
      "allowedIps": ["100.64.0.3/32", "10.1.0.0/16"],
      "relayServers": [
        {"hostname": "relay1.example.com", "ipv4": "192.0.2.1", "ipv6": "2001:db8::1"}
      ],
      "persistentKeepalive": 25
    },
    {
      "serial": "node-c",
      "publicKey": "",
      "publicKeySignature": "",
      "allowedIps": null,
      "persistentKeepalive": 0
    }
  ],
  "dns": {
    "generation": "g-7",
    "facts": [
      {
        "node": {"serial": "node-b"},
        "network": {"id": "net-1"},
        "resolvers": [
          {"address": "10.1.0.53", "port": 5353, "transports": ["udp", "tcp"], "source": "dhcp",
           "searchDomains": ["corp.example"], "priority": -2},
          {"address": "10.1.0.54"}
        ],
        "matchDomains": ["corp.example"],
        "searchDomains": ["corp.example"],
        "reverseZones": ["1.10.in-addr.arpa"]
      },
      {"node": {"serial": ""}, "network": {"id": ""}, "resolvers": []}
    ]
  },
  "relay": {
    "topology": {
      "regions": [
        {"id": "eu", "providerId": "p1", "name": "Europe",
         "zones": [{"id": "eu-1", "name": "Frankfurt",
                    "servers": [{"hostname": "relay1.example.com"}]},
                   {"id": "eu-2", "name": "Paris", "servers": null}]},
        {"id": "us", "providerId": "p1", "name": "America", "zones": []}
      ]
    }
  },
  "wlan": {"ssid": "corp", "countryCode": "DE", "encWpaPsk": "enc-psk", "activationMode": "policy"},
  "software": {
    "registry": "registry.example.com", "username": "pull", "password": "pull-secret",
    "images": [{"program": "agent", "image": "corvad", "version": "1.2.3"}]
  },
  "speedTest": {"type": "download", "server": "speed.example.com",
                "runUntil": "2024-05-01T10:00:00Z", "resultCount": 3},
  "debug": {"preventDirectLink": true},
  "l4Gateway": {
    "portMappings": [
      {"id": "pm-1", "nodeName": "Node B", "nodeSerial": "node-b", "serviceName": "ssh",
       "activate": true, "protocol": "tcp", "privateIp": "10.1.0.5", "privatePort": 22,
       "publicPort": 65535, "signature": "c2lnLWI="}
    ]
  },
  "security": {
    "settings": {
      "config": {"requiresManifestSignature": true},
      "seals": [{"version": 2, "hash": "h1", "signature": "c2lnLWE="}, {"version": 1, "hash": "h0"}]
    },
    "manifest": {
      "id": "m-1",
      "users": [
        {"email": "a@example.com", "origin": "idp", "passwordHash": "$2b$10$abc", "mobile": "",
         "role": "admin", "inGroupIds": []},
        {"email": "b@example.com", "origin": "local"}
      ],
      "groups": [
        {"id": "g1", "name": "Ops", "origin": "local", "inGroupIds": ["g0"],
         "include": [{"a": null, "b": [1, "x"], "c": {"d": true}}], "exclude": []}
      ],
      "nodes": [
        {"id": "n1", "name": "Node A", "origin": "local", "address": "", "isSelf": false,
         "isIngress": true, "isEgress": false, "isRouter": true, "platform": "windows",
         "os": "windows", "arch": "amd64", "version": "1.2.3", "ownerEmail": "a@example.com",
         "withTagIds": ["t1"], "networkIds": []},
        {"id": "n2", "name": "Node B", "origin": "local", "address": "100.64.0.3"}
      ],
      "tags": [{"id": "t1", "name": "servers", "origin": "local", "withTagIds": [],
                "include": [], "exclude": [{"name": "x"}]}],
      "networks": [
        {"id": "net-1", "name": "Office", "address": "10.1.0.0/16",
         "addresses": ["10.1.0.0/16", "10.2.0.0/16"], "type": "lan", "origin": "local",
         "reachableViaIds": ["n2"], "reachableViaInclude": [{"tag": "t1"}],
         "reachableViaExclude": [],
         "services": [{"id": "s1", "protocol": "tcp", "port": 443},
                      {"protocol": "udp", "port": 53}],
         "inZoneIds": ["z1"]},
        {"id": "net-2", "name": "Lab", "origin": "local"}
      ],
      "zones": [{"id": "z1", "name": "Plant", "origin": "local", "inZoneIds": [],
                 "include": [{}], "exclude": []}],
      "policies": [
        {"id": "p1", "origin": "local",
         "src": {"type": "group", "id": "g1", "name": "Ops"},
         "dst": {"type": "net", "id": "net-1", "name": "Office",
                 "services": [{"id": "s1", "protocol": "tcp", "port": 443}]},
         "sourceNetworkMode": "reachable", "connectivityClass": "selectable",
         "isBidirectional": false, "isEnabled": true,
         "validFromDate": "2024-05-01T10:00:00.123456789+02:00",
         "validUntilDate": "2025-01-01T00:00:00Z"},
        {"id": "p2", "origin": "local", "src": {"type": "", "id": "", "name": ""},
         "dst": {"type": "", "id": "", "name": "", "services": []}}
      ],
      "seals": []
    }
  },
  "ingress": {"domainName": "ingress.example.com"},
  "connectivity": {
    "dstTargets": [{"srcNodeId": "n1", "dstNodeId": "n2", "targetId": "AAECAwQFBgcICQoL"}]
  }
})json";

TEST(RequestTest, FullRequestRoundTripsUnchanged) {
  EXPECT_EQ(RoundTrip<Request>(kFullRequest), Compact(kFullRequest));
}

TEST(RequestTest, FullRequestDecodesEveryDistinction) {
  Request request = DecodeText<Request>(kFullRequest);
  ASSERT_TRUE(request.tunnel_peers.has_value());
  ASSERT_EQ(request.tunnel_peers->size(), 2u);
  const TunnelPeer& first = (*request.tunnel_peers)[0];
  EXPECT_TRUE(first.public_key.Valid());
  EXPECT_EQ(first.public_key_signature.Bytes(), base::Bytes({'s', 'i', 'g', '-', 'a'}));
  EXPECT_EQ(first.persistent_keepalive, 25u);
  EXPECT_FALSE((*request.tunnel_peers)[1].allowed_ips.has_value());  // null

  const ManifestRequest& manifest = *request.security->manifest;
  EXPECT_EQ(manifest.users->at(0).in_group_ids, std::vector<std::string>());  // present, empty
  EXPECT_FALSE(manifest.users->at(1).in_group_ids.has_value());               // absent
  EXPECT_EQ(manifest.users->at(0).mobile, std::string());
  EXPECT_TRUE(manifest.groups->at(0).include->at(0).at("a").is_null());
  EXPECT_EQ(manifest.policies->at(0).valid_from_date->Unix(), 1714550400);
  EXPECT_EQ(request.l4_gateway->port_mappings->at(0).public_port, 65535);
}

TEST(RequestTest, KeepsAbsentEmptyAndNullApart) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the encoding of the decoded record
  };
  const Case cases[] = {
      {"only security", R"({"security":{}})", R"({"security":{}})"},
      {"empty document", "{}", "{}"},
      {"null section is absent", R"({"dns":null,"tunnelPeers":null})", "{}"},
      {"empty peer list stays", R"({"tunnelPeers":[]})", R"({"tunnelPeers":[]})"},
      {"empty manifest users stay", R"({"security":{"manifest":{"id":"m","users":[]}}})",
       R"({"security":{"manifest":{"id":"m","users":[]}}})"},
      {"missing manifest users stay missing", R"({"security":{"manifest":{"id":"m"}}})",
       R"({"security":{"manifest":{"id":"m"}}})"},
      {"null optional list is absent", R"({"security":{"manifest":{"id":"m","users":null}}})",
       R"({"security":{"manifest":{"id":"m"}}})"},
      {"nil list is written as null", R"({"tunnelInterface":{"address":"a"}})",
       R"({"tunnelInterface":{"stunServerUrls":null,"address":"a"}})"},
      {"empty always-written list stays empty",
       R"({"tunnelInterface":{"stunServerUrls":[],"address":"a"}})",
       R"({"tunnelInterface":{"stunServerUrls":[],"address":"a"}})"},
      {"empty texts and false are omitted where the field says so",
       R"({"tunnelPeers":[{"serial":"s","name":"","isUp":false,"publicKey":"",)"
       R"("publicKeySignature":"","username":"","encPassword":"","allowedIps":[],)"
       R"("relayServers":[],"persistentKeepalive":0}]})",
       R"({"tunnelPeers":[{"serial":"s","publicKey":"","publicKeySignature":"",)"
       R"("allowedIps":[],"persistentKeepalive":0}]})"},
      {"omitted-when-empty list reads null as empty",
       R"({"tunnelInterface":{"stunServerUrls":[],"address":"","searchDomains":null}})",
       R"({"tunnelInterface":{"stunServerUrls":[],"address":""}})"},
      {"missing always-written fields are written", R"({"ingress":{},"debug":{}})",
       R"({"debug":{"preventDirectLink":false},"ingress":{"domainName":""}})"},
      {"null field reads as empty", R"({"ingress":{"domainName":null}})",
       R"({"ingress":{"domainName":""}})"},
      {"unknown keys are ignored", R"({"future":1,"ingress":{"domainName":"x","more":[1]}})",
       R"({"ingress":{"domainName":"x"}})"},
      {"selector keys come out sorted with their values as given",
       R"({"security":{"manifest":{"id":"m","zones":[{"id":"z","name":"","origin":"",)"
       R"("include":[{"z":1.5,"a":null}]}]}}})",
       R"({"security":{"manifest":{"id":"m","zones":[{"id":"z","name":"","origin":"",)"
       R"("include":[{"a":null,"z":1.5}]}]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip<Request>(c.input), Compact(c.want));
  }
}

TEST(RequestTest, OnlySecurityLeavesEverySectionAbsent) {
  Request request = DecodeText<Request>(R"({"security":{"settings":null}})");
  Request want;
  want.security = SecurityRequest{};
  EXPECT_EQ(request, want);
}

TEST(RequestTest, DecodeErrorsNameTheField) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"not an object", "[]", "type must be object, but is array"},
      {"text of the wrong type", R"({"tunnelPeers":[{"serial":5}]})",
       R"(field "tunnelPeers[0].serial": type must be string, but is number)"},
      {"section of the wrong type", R"({"owner":"me"})",
       R"(field "owner": type must be object, but is string)"},
      {"list of the wrong type",
       R"({"relay":{"topology":{"regions":[{"zones":[{"servers":{}}]}]}}})",
       R"(field "relay.topology.regions[0].zones[0].servers": type must be array, but is object)"},
      {"port out of range", R"({"l4Gateway":{"portMappings":[{"privatePort":65536}]}})",
       R"(field "l4Gateway.portMappings[0].privatePort": number 65536 is out of range)"},
      {"negative unsigned", R"({"tunnelPeers":[{"persistentKeepalive":-1}]})",
       R"(field "tunnelPeers[0].persistentKeepalive": number -1 is out of range)"},
      {"fraction in an integer", R"({"speedTest":{"resultCount":1.5}})",
       R"(field "speedTest.resultCount": number 1.5 is not an integer)"},
      {"boolean of the wrong type", R"({"debug":{"preventDirectLink":"yes"}})",
       R"(field "debug.preventDirectLink": type must be boolean, but is string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeError<Request>(c.input), c.want);
  }
  // Texts that must decode to keys, signatures and times: the message comes from their parser,
  // the path from here.
  const std::string bad_values[][2] = {
      {R"({"tunnelPeers":[{"publicKeySignature":"***"}]})",
       R"(field "tunnelPeers[0].publicKeySignature": )"},
      {R"({"security":{"manifest":{"policies":[{"validFromDate":"yesterday"}]}}})",
       R"(field "security.manifest.policies[0].validFromDate": )"},
  };
  for (const auto& [input, prefix] : bad_values) {
    SCOPED_TRACE(input);
    EXPECT_TRUE(DecodeError<Request>(input).starts_with(prefix)) << DecodeError<Request>(input);
  }
}

TEST(RequestTest, PeerWithABadKeyIsDroppedAndTheRestApplies) {
  testing::WarningRecorder warnings;
  struct Case {
    std::string name;
    std::string key;  // JSON value of the middle peer's "publicKey"
    std::string want_cause;
  };
  const Case cases[] = {
      {"too short", R"("AQID")", "invalid key size: 3 bytes, want 32"},
      {"too long", R"("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh")",
       "invalid key size: 33 bytes, want 32"},
      {"not base64", R"("***")", ""},
      {"not a text", "5", "type must be string, but is number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string document =
        R"({"tunnelPeers":[)"
        R"({"serial":"node-b","publicKey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
        R"("publicKeySignature":"c2lnLWE=","allowedIps":["100.64.0.3/32"],"persistentKeepalive":25},)"
        R"({"serial":"node-bad","publicKey":)" +
        c.key +
        R"(,"publicKeySignature":"c2lnLWI=","allowedIps":["100.64.0.4/32"],)"
        R"("persistentKeepalive":25},)"
        R"({"serial":"node-c","publicKey":"","publicKeySignature":"","allowedIps":[],)"
        R"("persistentKeepalive":0}],)"
        R"("dns":{"generation":"g-7","facts":[]},)"
        R"("security":{"settings":{"config":{"requiresManifestSignature":true}}}})";

    Request request = DecodeText<Request>(document);

    ASSERT_TRUE(request.tunnel_peers.has_value());
    ASSERT_EQ(request.tunnel_peers->size(), 2u);
    EXPECT_EQ((*request.tunnel_peers)[0].serial, "node-b");
    EXPECT_EQ((*request.tunnel_peers)[1].serial, "node-c");
    ASSERT_TRUE(request.dns.has_value());
    EXPECT_EQ(request.dns->generation, "g-7");
    ASSERT_TRUE(request.security.has_value() && request.security->settings.has_value());
    EXPECT_TRUE(request.security->settings->config.requires_manifest_signature);

    std::vector<std::string> logged = warnings.Take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with(
        R"(Uplink: Dropping tunnel peer "node-bad": field "publicKey": )" + c.want_cause))
        << logged[0];
  }
}

TEST(TunnelPeersTest, FindIsExactAndFirst) {
  auto peer = [](std::string serial, std::string name) {
    TunnelPeer p;
    p.serial = std::move(serial);
    p.name = std::move(name);
    return p;
  };
  const TunnelPeers peers = {peer("node-a", "first"), peer("node-b", ""), peer("node-a", "second")};

  struct Case {
    std::string name;
    TunnelPeers peers;
    std::string serial;
    std::optional<std::string> want_name;
  };
  const Case cases[] = {
      {"empty list", {}, "node-a", std::nullopt},
      {"first of two matches", peers, "node-a", "first"},
      {"other letter case", peers, "NODE-A", std::nullopt},
      {"no match", peers, "node-z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TunnelPeer> found = c.peers.Find(c.serial);
    ASSERT_EQ(found.has_value(), c.want_name.has_value());
    if (found) {
      EXPECT_EQ(found->name, *c.want_name);
    }
  }

  // The result is a copy: changing it leaves the list alone.
  std::optional<TunnelPeer> copy = peers.Find("node-b");
  copy->name = "changed";
  EXPECT_EQ(peers[1].name, "");
}

}  // namespace
}  // namespace cv::msg
