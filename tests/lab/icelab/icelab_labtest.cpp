// Two icelab nodes find a direct path to each other across NATs: a - nat-a - wan - nat-b - b,
// nftables masquerade in the NAT namespaces, coturn and the test relay server in wan. The test
// relays their signaling lines (credentials, roles, candidates) between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/relay/relay_lab_testing.h"
#include "tests/lab/coturn.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::lab {
namespace {

using namespace std::chrono_literals;

// How long a direct path may take to come up from the nodes' start: a watchdog, not a measurement
// (a full test run on two cores takes well over the few seconds of a quiet machine, and a node
// whose first STUN binding went unanswered tries again only 30-90 s later).
constexpr auto kUpLimit = 120s;
constexpr char kStun[] = "198.18.1.254";

struct Topology {
  std::string nat_a;  // masquerade flags of nat-a: "" or "random"
  std::string nat_b;  // the same for nat-b; unused when b sits on the wan
  bool b_on_wan = false;
};

// a eth0 10.1.0.2 | nat-a 10.1.0.1, 198.18.1.1 | wan 198.18.1.254, 198.18.2.254 (coturn)
// | nat-b 198.18.2.1, 10.2.0.1 | b eth0 10.2.0.2; or b eth0 198.18.2.1 on the wan itself. The
// relay server listens on the wan's addresses as relay.lab, over TCP, which a cut of UDP leaves.
struct IceLab {
  testsupport::TempDir dir;
  std::unique_ptr<Netns> a, nat_a, wan, nat_b, b;
  std::unique_ptr<Coturn> coturn;
  std::unique_ptr<relay::testing::TestRelay> relay;

  base::Error Build(const Topology& t) {
    if (!dir.ok()) return base::Error::New("no lab folder");
    CV_RETURN_IF_ERROR(relay::testing::MakeLabCA(dir, "ca", {"node-a", "node-b"}));
    CV_RETURN_IF_ERROR(relay::testing::WriteText(
        dir.File("hosts"), fmt::format("{} {}\n", kStun, relay::testing::kRelayHost)));
    CV_ASSIGN_OR_RETURN(a, Netns::Create("ice-a"));
    CV_ASSIGN_OR_RETURN(nat_a, Netns::Create("ice-nata"));
    CV_ASSIGN_OR_RETURN(wan, Netns::Create("ice-wan"));
    CV_ASSIGN_OR_RETURN(b, Netns::Create("ice-b"));
    CV_RETURN_IF_ERROR(a->AddVeth("eth0", *nat_a, "lan0"));
    CV_RETURN_IF_ERROR(nat_a->AddVeth("wan0", *wan, "wa"));
    CV_RETURN_IF_ERROR(a->IpBatch(
        {"link set lo up", "addr add 10.1.0.2/24 dev eth0", "route add default via 10.1.0.1"}));
    CV_RETURN_IF_ERROR(
        nat_a->IpBatch({"link set lo up", "addr add 10.1.0.1/24 dev lan0",
                        "addr add 198.18.1.1/24 dev wan0", "route add default via 198.18.1.254"}));
    CV_RETURN_IF_ERROR(wan->IpBatch({"link set lo up", "addr add 198.18.1.254/24 dev wa"}));
    if (t.b_on_wan) {
      CV_RETURN_IF_ERROR(b->AddVeth("eth0", *wan, "wb"));
      CV_RETURN_IF_ERROR(b->IpBatch({"link set lo up", "addr add 198.18.2.1/24 dev eth0",
                                     "route add default via 198.18.2.254"}));
    } else {
      CV_ASSIGN_OR_RETURN(nat_b, Netns::Create("ice-natb"));
      CV_RETURN_IF_ERROR(b->AddVeth("eth0", *nat_b, "lan0"));
      CV_RETURN_IF_ERROR(nat_b->AddVeth("wan0", *wan, "wb"));
      CV_RETURN_IF_ERROR(b->IpBatch(
          {"link set lo up", "addr add 10.2.0.2/24 dev eth0", "route add default via 10.2.0.1"}));
      CV_RETURN_IF_ERROR(nat_b->IpBatch({"link set lo up", "addr add 10.2.0.1/24 dev lan0",
                                         "addr add 198.18.2.1/24 dev wan0",
                                         "route add default via 198.18.2.254"}));
      CV_RETURN_IF_ERROR(Masquerade(*nat_b, t.nat_b));
    }
    CV_RETURN_IF_ERROR(wan->IpBatch({"addr add 198.18.2.254/24 dev wb"}));
    CV_RETURN_IF_ERROR(Masquerade(*nat_a, t.nat_a));
    CV_RETURN_IF_ERROR(wan->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).error());
    CV_ASSIGN_OR_RETURN(coturn, Coturn::Start(*wan, kStun));
    CV_ASSIGN_OR_RETURN(relay, relay::testing::TestRelay::Start(*wan, dir));
    return {};
  }

  static base::Error Masquerade(const Netns& ns, const std::string& flags) {
    CV_RETURN_IF_ERROR(ns.Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).error());
    CV_RETURN_IF_ERROR(ns.Exec({"nft", "add", "table", "ip", "cvnat"}).error());
    CV_RETURN_IF_ERROR(ns.Exec({"nft", "add", "chain", "ip", "cvnat", "post",
                                "{ type nat hook postrouting priority 100 ; }"})
                           .error());
    std::vector<std::string> rule{"nft",  "add",     "rule", "ip",        "cvnat",
                                  "post", "oifname", "wan0", "masquerade"};
    if (!flags.empty()) rule.push_back(flags);
    CV_RETURN_IF_ERROR(ns.Exec(rule).error());
    // Unsolicited datagrams to the router itself are dropped before their conntrack entry is
    // confirmed, as a home router does: an early check from the other side must not take the
    // port that this side's own outbound flow is about to be mapped to.
    CV_RETURN_IF_ERROR(ns.Exec({"nft", "add", "chain", "ip", "cvnat", "in",
                                "{ type filter hook input priority 0 ; }"})
                           .error());
    return ns
        .Exec({"nft", "add", "rule", "ip", "cvnat", "in", "iifname", "wan0", "meta", "l4proto",
               "udp", "drop"})
        .error();
  }


  // The public endpoint that the NAT's conntrack shows for the node's flow from port 51820 to
  // the other side.
  static std::string Mapping(const Netns& nat, std::string_view inside) {
    auto out = nat.Exec({"conntrack", "-L", "-p", "udp"});
    if (!out.ok()) return "";
    const std::regex line(fmt::format(
        "src={} dst=198\\.18\\.[12]\\.1 sport=51820 dport=[0-9]+ .*dst=([0-9.]+) sport=[0-9]+ "
        "dport=([0-9]+)",
        std::regex_replace(std::string(inside), std::regex("\\."), "\\.")));
    std::smatch m;
    std::istringstream lines(*out);
    for (std::string s; std::getline(lines, s);) {
      if (std::regex_search(s, m, line)) return m[1].str() + ":" + m[2].str();
    }
    return "";
  }

  ~IceLab() {
    coturn.reset();
  }
};

struct Node {
  std::string serial;
  std::unique_ptr<Process> process;
};

base::Result<Node> StartNode(const IceLab& lab, const Netns& ns, std::string serial,
                             std::string_view level) {
  CV_ASSIGN_OR_RETURN(auto process, Process::Start({"ip",
                                                    "netns",
                                                    "exec",
                                                    ns.name(),
                                                    "env",
                                                    "SSL_CERT_FILE=" + lab.dir.File("ca/ca.pem"),
                                                    CV_ICELAB_BINARY,
                                                    "--serial",
                                                    serial,
                                                    "--port",
                                                    "51820",
                                                    "--stun",
                                                    fmt::format("stun:{}:3478", kStun),
                                                    "--relay",
                                                    relay::testing::kRelayHost,
                                                    "--cert",
                                                    lab.dir.File("ca/" + serial + ".pem"),
                                                    "--key",
                                                    lab.dir.File("ca/" + serial + ".key"),
                                                    "--hosts",
                                                    lab.dir.File("hosts"),
                                                    "--log-level",
                                                    std::string(level)}));
  return Node{std::move(serial), std::move(process)};
}

std::string PeerLine(const std::string& self, const std::string& peer, std::string_view role,
                     std::uint64_t tie_breaker, std::uint64_t peer_tie_breaker) {
  base::Json line = base::Json::object();
  line["op"] = "peer";
  line["serial"] = peer;
  line["ufrag"] = "uf" + self;
  line["password"] = "password-of-" + self;
  line["peer_ufrag"] = "uf" + peer;
  line["peer_password"] = "password-of-" + peer;
  line["role"] = std::string(role);
  line["tie_breaker"] = tie_breaker;
  line["peer_tie_breaker"] = peer_tie_breaker;
  return line.dump();
}

// Hands every candidate line of one node to the other, as signaling does, until stopped.
class Signaling {
 public:
  Signaling(Node& a, Node& b) : thread_([this, &a, &b] { Run(a, b); }) {}
  ~Signaling() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run(Node& a, Node& b) {
    std::size_t from_a = 0, from_b = 0;
    while (!stop_) {
      Forward(a, b, from_a);
      Forward(b, a, from_b);
      std::this_thread::sleep_for(20ms);
    }
  }
  static void Forward(Node& from, Node& to, std::size_t& next) {
    const std::vector<std::string> lines = from.process->Lines();
    for (; next < lines.size(); ++next) {
      auto json = base::Parse(lines[next]);
      if (!json.ok() || !json->is_object() || json->value("event", "") != "candidate") continue;
      base::Json out = base::Json::object();
      out["op"] = "candidate";
      out["peer"] = from.serial;
      out["type"] = json->value("type", "");
      out["endpoint"] = json->value("endpoint", "");
      out["priority"] = json->value("priority", 0u);
      to.process->Send(out.dump()).IgnoreError();  // a node that ended fails the test below
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

base::Json Parsed(std::string_view line) {
  auto json = base::Parse(std::string(line));
  return json.ok() && json->is_object() ? *json : base::Json::object();
}

// A path line of this kind: "direct", "relay" or "none".
std::function<bool(std::string_view)> PathIs(std::string kind) {
  return [kind = std::move(kind)](std::string_view line) {
    const base::Json json = Parsed(line);
    return json.value("event", "") == "path" && json.value("kind", "") == kind;
  };
}

// A stats line that counts more than this many datagrams received.
std::function<bool(std::string_view)> ReceivedAbove(std::uint64_t count) {
  return [count](std::string_view line) {
    const base::Json json = Parsed(line);
    return json.value("event", "") == "stats" && json.value("received", std::uint64_t{0}) > count;
  };
}

// The datagrams received as of the node's latest stats line.
std::uint64_t LastReceived(const Node& node) {
  const std::vector<std::string> lines = node.process->Lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const base::Json json = Parsed(*it);
    if (json.value("event", "") == "stats") return json.value("received", std::uint64_t{0});
  }
  return 0;
}

std::uint64_t RelayForwarded(const IceLab& lab) {
  auto stats = lab.relay->Stats();
  return stats.ok() ? stats->value("forwarded", std::uint64_t{0}) : 0;
}

TEST(IceLabTest, PortPreservingNatsComeUpAtEachOthersMapping) {
  if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  IceLab lab;
  ASSERT_FALSE(lab.Build({.nat_a = "", .nat_b = "", .b_on_wan = false}));
  auto a = StartNode(lab, *lab.a, "node-a", "info");
  auto b = StartNode(lab, *lab.b, "node-b", "info");
  ASSERT_TRUE(a.ok() && b.ok());
  Signaling signaling(*a, *b);
  ASSERT_FALSE(a->process->Send(PeerLine("node-a", "node-b", "controlling", 10, 9)));
  ASSERT_FALSE(b->process->Send(PeerLine("node-b", "node-a", "controlled", 9, 10)));
  auto up_a = a->process->AwaitLine(PathIs("direct"), 0, kUpLimit);
  auto up_b = b->process->AwaitLine(PathIs("direct"), 0, kUpLimit);
  ASSERT_TRUE(up_a.ok() && up_b.ok()) << a->process->Output() << "\n---\n" << b->process->Output();
  const base::Json path_a = Parsed(up_a->first);
  const base::Json path_b = Parsed(up_b->first);
  std::printf("time to Up: a %lld ms, b %lld ms\n",
              static_cast<long long>(path_a.value("t_ms", std::int64_t{0})),
              static_cast<long long>(path_b.value("t_ms", std::int64_t{0})));
  EXPECT_EQ(path_a.value("endpoint", ""), IceLab::Mapping(*lab.nat_b, "10.2.0.2"));
  EXPECT_EQ(path_b.value("endpoint", ""), IceLab::Mapping(*lab.nat_a, "10.1.0.2"));
  // The stream arrives: b counts datagrams from a.
  EXPECT_TRUE(b->process
                  ->AwaitLine(
                      [](std::string_view l) {
                        return l.find("\"event\":\"stats\"") != std::string_view::npos &&
                               l.find("\"received\":0,") == std::string_view::npos;
                      },
                      up_b->second, 10s)
                  .ok())
      << b->process->Output();
}

TEST(IceLabTest, RandomMappingIsLearnedAsPeerReflexive) {
  if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  IceLab lab;
  ASSERT_FALSE(lab.Build({.nat_a = "random", .nat_b = "", .b_on_wan = true}));
  auto a = StartNode(lab, *lab.a, "node-a", "info");
  auto b = StartNode(lab, *lab.b, "node-b", "debug");
  ASSERT_TRUE(a.ok() && b.ok());
  Signaling signaling(*a, *b);
  ASSERT_FALSE(a->process->Send(PeerLine("node-a", "node-b", "controlling", 10, 9)));
  ASSERT_FALSE(b->process->Send(PeerLine("node-b", "node-a", "controlled", 9, 10)));
  auto up_b = b->process->AwaitLine(PathIs("direct"), 0, kUpLimit);
  ASSERT_TRUE(up_b.ok()) << b->process->Output();
  const std::string mapping = IceLab::Mapping(*lab.nat_a, "10.1.0.2");
  ASSERT_FALSE(mapping.empty());
  EXPECT_TRUE(b->process
                  ->AwaitLine("New remote address detected; creating new peer-reflexive "
                              "candidate for " +
                              mapping)
                  .ok())
      << b->process->Output();
  EXPECT_EQ(Parsed(up_b->first).value("remote_type", ""), "prflx") << up_b->first;
}

// Each NAT maps every destination to a new port: no check reaches the other side, and the stream
// goes over the relay server.
TEST(IceLabTest, RandomMappingsOnBothSidesTalkOverTheRelay) {
  if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  IceLab lab;
  ASSERT_FALSE(lab.Build({.nat_a = "random", .nat_b = "random", .b_on_wan = false}));
  auto a = StartNode(lab, *lab.a, "node-a", "info");
  auto b = StartNode(lab, *lab.b, "node-b", "info");
  ASSERT_TRUE(a.ok() && b.ok());
  Signaling signaling(*a, *b);
  ASSERT_FALSE(a->process->Send(PeerLine("node-a", "node-b", "controlling", 10, 9)));
  ASSERT_FALSE(b->process->Send(PeerLine("node-b", "node-a", "controlled", 9, 10)));
  auto relayed_a = a->process->AwaitLine(PathIs("relay"), 0, 30s);
  auto relayed_b = b->process->AwaitLine(PathIs("relay"), 0, 30s);
  ASSERT_TRUE(relayed_a.ok() && relayed_b.ok()) << a->process->Output() << "\n---\n"
                                                << b->process->Output();
  EXPECT_EQ(Parsed(relayed_a->first).value("endpoint", ""), relay::testing::kRelayHost);
  // Ten seconds of stream each way, well past the checks' time to "Up" on a path that exists.
  EXPECT_TRUE(b->process->AwaitLine(ReceivedAbove(1000), relayed_b->second, 60s).ok())
      << b->process->Output();
  EXPECT_TRUE(a->process->AwaitLine(ReceivedAbove(1000), relayed_a->second, 60s).ok())
      << a->process->Output();
  EXPECT_GT(RelayForwarded(lab), 2000u);
  EXPECT_EQ(a->process->CountLines("\"kind\":\"direct\""), 0u) << a->process->Output();
  EXPECT_EQ(b->process->CountLines("\"kind\":\"direct\""), 0u) << b->process->Output();
}

TEST(IceLabTest, BothControllingResolveTheConflict) {
  if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  IceLab lab;
  ASSERT_FALSE(lab.Build({.nat_a = "", .nat_b = "", .b_on_wan = false}));
  auto a = StartNode(lab, *lab.a, "node-a", "info");
  auto b = StartNode(lab, *lab.b, "node-b", "info");
  ASSERT_TRUE(a.ok() && b.ok());
  // The 487 answers ("FRAME\t87") and b's checks with ICE-CONTROLLED, 0x8029 ("FRAME\t"), as the
  // capture sees them, a line each as they pass.
  auto capture = Process::Start(
      {"ip", "netns", "exec", lab.wan->name(), "tshark", "-i", "wa", "-l", "-f", "udp port 51820",
       "-d", "udp.port==51820,stun", "-Y",
       "(stun.att.error.class == 4 && stun.att.error == 87) || "
       "(ip.src == 198.18.2.1 && stun.att.type == 0x8029)",
       "-T", "fields", "-e", "frame.number", "-e", "stun.att.error"});
  ASSERT_TRUE(capture.ok());
  ASSERT_TRUE((*capture)->AwaitLine("Capturing on").ok()) << (*capture)->Output();
  Signaling signaling(*a, *b);
  ASSERT_FALSE(a->process->Send(PeerLine("node-a", "node-b", "controlling", 10, 9)));
  ASSERT_FALSE(b->process->Send(PeerLine("node-b", "node-a", "controlling", 9, 10)));
  const auto both_outputs = [&] {
    return a->process->Output() + "\n--- node-b\n" + b->process->Output();
  };
  ASSERT_TRUE(a->process->AwaitLine(PathIs("direct"), 0, kUpLimit).ok()) << both_outputs();
  ASSERT_TRUE(b->process->AwaitLine(PathIs("direct"), 0, kUpLimit).ok()) << both_outputs();
  const std::regex conflict_line(R"(\d+\t87)");
  const std::regex controlled_line(R"(\d+\t?)");
  const auto is_conflict = [&](std::string_view l) {
    return std::regex_match(l.begin(), l.end(), conflict_line);
  };
  const auto is_controlled = [&](std::string_view l) {
    return std::regex_match(l.begin(), l.end(), controlled_line);
  };
  // Which side learns of the conflict first is a race: when a's check reaches b first, b
  // switches on the request itself and a never answers 487. Either way b's later checks carry
  // ICE-CONTROLLED, after the 487 when there was one; b's refresh checks keep coming.
  auto controlled = (*capture)->AwaitLine(is_controlled, 0, kUpLimit);
  ASSERT_TRUE(controlled.ok()) << (*capture)->Output();
  const std::vector<std::string> lines = (*capture)->Lines();
  const auto conflict = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return is_conflict(l); });
  if (conflict != lines.end()) {
    const auto after = static_cast<std::size_t>(conflict - lines.begin()) + 1;
    EXPECT_TRUE((*capture)->AwaitLine(is_controlled, after, kUpLimit).ok())
        << (*capture)->Output();
  }
  // Only the side with the smaller tie-breaker gives way.
  EXPECT_TRUE(b->process->AwaitLine("switching local role to controlled").ok())
      << b->process->Output();
  EXPECT_EQ(a->process->CountLines("switching local role to controlled"), 0u)
      << a->process->Output();
}

// A cut of UDP between the two NATs takes the direct path down after a failed refresh and the
// stream goes on over the relay server; once the cut is lifted a scheduled re-check brings the
// direct path back with the same credentials.
TEST(IceLabTest, CutPathFallsBackToTheRelayAndReturnsAtAScheduledCheck) {
  if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  IceLab lab;
  ASSERT_FALSE(lab.Build({.nat_a = "", .nat_b = "", .b_on_wan = false}));
  auto a = StartNode(lab, *lab.a, "node-a", "info");
  auto b = StartNode(lab, *lab.b, "node-b", "info");
  ASSERT_TRUE(a.ok() && b.ok());
  Signaling signaling(*a, *b);
  ASSERT_FALSE(a->process->Send(PeerLine("node-a", "node-b", "controlling", 10, 9)));
  ASSERT_FALSE(b->process->Send(PeerLine("node-b", "node-a", "controlled", 9, 10)));
  auto up = a->process->AwaitLine(PathIs("direct"), 0, kUpLimit);
  ASSERT_TRUE(up.ok()) << a->process->Output();

  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(lab.wan->Exec({"nft", "add", "table", "ip", "cvcut"}).ok());
  ASSERT_TRUE(lab.wan
                  ->Exec({"nft", "add", "chain", "ip", "cvcut", "cut",
                          "{ type filter hook forward priority 0 ; }"})
                  .ok());
  ASSERT_TRUE(lab.wan
                  ->Exec({"nft", "add", "rule", "ip", "cvcut", "cut", "ip", "saddr",
                          "{ 198.18.1.1, 198.18.2.1 }", "ip", "daddr", "{ 198.18.1.1, 198.18.2.1 }",
                          "meta", "l4proto", "udp", "drop"})
                  .ok());
  auto relayed = a->process->AwaitLine(PathIs("relay"), up->second, 30s);
  ASSERT_TRUE(relayed.ok()) << a->process->Output();
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - cut_at);
  std::printf("stream over the relay %lld ms after the cut\n", static_cast<long long>(gap.count()));
  EXPECT_LT(gap, 20s);
  // The stream goes on: b counts a's datagrams that the relay server forwarded.
  const std::uint64_t forwarded = RelayForwarded(lab);
  const std::uint64_t received = LastReceived(*b);
  EXPECT_TRUE(
      b->process->AwaitLine(ReceivedAbove(received + 200), b->process->LineCount(), 30s).ok())
      << b->process->Output();
  EXPECT_GE(RelayForwarded(lab), forwarded + 200);

  const auto lifted_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(lab.wan->Exec({"nft", "delete", "table", "ip", "cvcut"}).ok());
  auto back = a->process->AwaitLine(PathIs("direct"), relayed->second, 75s);
  ASSERT_TRUE(back.ok()) << a->process->Output();
  std::printf("direct path back %lld ms after the cut was lifted\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - lifted_at)
                                         .count()));
  EXPECT_EQ(Parsed(back->first).value("endpoint", ""), Parsed(up->first).value("endpoint", ""));
}

}  // namespace
}  // namespace cv::lab
