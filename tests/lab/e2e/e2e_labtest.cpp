// Three daemons on the end-to-end lab: tunnels up on direct paths through the NATs, the relay
// when UDP between the NATs is cut, the key kept across restarts, the engine's control socket
// closed to other users, no key in any log, a bulk transfer, a Report with the section of every
// component. Each scenario builds its own lab, so the scenarios can run side by side. Waits are
// watchdogs on observable state; the only times checked are the fallback gap and the return to a
// direct path, printed and checked loosely.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/lab/e2e/e2e_fixture.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"

namespace cv::lab::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kPairs[][2] = {{kA, kB}, {kB, kA}, {kA, kC}, {kC, kA}, {kB, kC}, {kC, kB}};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class E2eLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
  void Build(const std::string& log_level = "debug") {
    base::Result<std::unique_ptr<Lab>> made = Lab::Create(log_level);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    lab_ = std::move(*made);
  }
  void TearDown() override {
    if (lab_ && HasFailure()) lab_->PrintLogTails();
    lab_.reset();
  }
  void Start(std::initializer_list<int> nodes) {
    for (int n : nodes) {
      base::Error err = lab_->Start(n);
      ASSERT_FALSE(err) << kNodeSpecs[n].name << ": " << err.Message();
    }
  }
  // Each of the pairs reaches linkType "direct", as both ends report.
  void ExpectDirect(std::initializer_list<std::pair<int, int>> pairs) {
    for (auto [from, to] : pairs) {
      base::Result<PeerRow> row = lab_->AwaitPeer(from, to, LinkIs("direct"));
      ASSERT_TRUE(row.ok()) << row.error().Message();
      std::cout << kNodeSpecs[from].name << " -> " << kNodeSpecs[to].name << ": " << row->link_type
                << " " << row->endpoint << "\n";
    }
  }
  void ExpectPing(int from, int to) {
    base::Result<std::string> ping = lab_->Node(from).Exec(
        {"ping", "-c", "3", "-i", "0.2", "-W", "5", kNodeSpecs[to].tunnel_address});
    EXPECT_TRUE(ping.ok()) << kNodeSpecs[from].name << " -> " << kNodeSpecs[to].name << ": "
                           << (ping.ok() ? "" : ping.error().Message());
  }
  bool MarkerKept(int node) const {
    return ReadText(lab_->NodePath(node, "wg-socket/marker")) == "kept\n";
  }

  std::unique_ptr<Lab> lab_;
};

TEST_F(E2eLabTest, AllThreeComeUpDirectWithTheirAddressesAndPingCrosses) {
  Build();
  Start({kA, kB, kC});
  ExpectDirect({{kA, kB}, {kB, kA}, {kA, kC}, {kC, kA}, {kB, kC}, {kC, kB}});
  // Behind the NATs each side reaches the other at the other NAT's mapping.
  for (auto [from, to] : {std::pair{kA, kB}, std::pair{kB, kA}}) {
    base::Result<PeerRow> row = lab_->AwaitPeer(from, to, [this, to](const PeerRow& r) {
      return LinkIs("direct")(r) && r.endpoint == lab_->NatMapping(to);
    });
    EXPECT_TRUE(row.ok()) << row.error().Message() << "; mapping " << lab_->NatMapping(to);
  }
  for (int n = 0; n < kNodes; ++n) {
    base::Result<base::Json> addresses =
        lab_->Node(n).IpJson(fmt::format("addr show dev {}", kNodeSpecs[n].interface));
    ASSERT_TRUE(addresses.ok()) << addresses.error().Message();
    std::vector<std::string> shown;
    for (const base::Json& link : *addresses) {
      for (const base::Json& a : link["addr_info"]) {
        shown.push_back(fmt::format("{}/{}", a.value("local", ""), a.value("prefixlen", 0)));
      }
    }
    EXPECT_EQ(shown, std::vector<std::string>{std::string(kNodeSpecs[n].tunnel_address) + "/10"})
        << kNodeSpecs[n].interface;
  }
  for (const auto& pair : kPairs) ExpectPing(pair[0], pair[1]);
  // The two behind NATs negotiated inside the tunnel; a's Wi-Fi-named adapter gave a candidate.
  for (int n : {kA, kB}) {
    EXPECT_THAT(lab_->Logs(n), HasSubstr("Established ICE signaling session on "))
        << kNodeSpecs[n].name;
  }
  EXPECT_THAT(lab_->Logs(kA), HasSubstr("Adding interface address wlan0:10.1.0.2"));
  EXPECT_THAT(lab_->Logs(kA), HasSubstr("host 10.1.0.2:"));
}

// The received sequence numbers of `ping -i 0.2`, in order.
std::vector<int> ReceivedSequence(const std::string& output) {
  std::vector<int> seqs;
  const std::regex reply("bytes from .* icmp_seq=([0-9]+)");
  std::istringstream lines(output);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, reply)) seqs.push_back(std::stoi(m[1].str()));
  }
  return seqs;
}

TEST_F(E2eLabTest, UdpCutBetweenTheNatsGoesThroughTheRelayAndReturnsDirect) {
  Build();
  Start({kA, kB});
  ExpectDirect({{kA, kB}, {kB, kA}});
  base::Result<std::unique_ptr<Process>> ping =
      Process::Start({"ip", "netns", "exec", lab_->Node(kA).name(), "ping", "-i", "0.2", "-W", "1",
                      kNodeSpecs[kB].tunnel_address});
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  ASSERT_TRUE((*ping)->AwaitLine("icmp_seq=").ok()) << (*ping)->Output();
  base::Error cut = lab_->CutUdpBetweenNats(true);
  ASSERT_FALSE(cut) << cut.Message();
  const std::size_t cut_at = (*ping)->LineCount();
  for (auto [from, to] : {std::pair{kA, kB}, std::pair{kB, kA}}) {
    base::Result<PeerRow> row = lab_->AwaitPeer(from, to, LinkIs("relay"));
    ASSERT_TRUE(row.ok()) << row.error().Message();
    std::cout << kNodeSpecs[from].name << " -> " << kNodeSpecs[to].name << ": relay "
              << row->endpoint << "\n";
  }
  // Replies come again through the relay.
  const std::size_t relayed_at = (*ping)->LineCount();
  ASSERT_TRUE((*ping)->AwaitLine("bytes from", relayed_at).ok()) << (*ping)->Output();
  ASSERT_TRUE((*ping)->AwaitLine("bytes from", (*ping)->LineCount()).ok()) << (*ping)->Output();

  base::Error restore = lab_->CutUdpBetweenNats(false);
  ASSERT_FALSE(restore) << restore.Message();
  const auto restored = std::chrono::steady_clock::now();
  base::Result<PeerRow> back = lab_->AwaitPeer(kA, kB, LinkIs("direct"), 180s);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  const double back_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count();
  std::cout << fmt::format("direct again {:.1f} s after the restore (bound 90 s)\n", back_after);
  EXPECT_LT(back_after, 90.0);

  const std::vector<std::string> lines = (*ping)->Lines();
  std::string after_cut;
  for (std::size_t i = cut_at; i < lines.size(); ++i) after_cut += lines[i] + "\n";
  std::vector<int> seqs = ReceivedSequence((*ping)->Output());
  int widest = 0;
  for (std::size_t i = 1; i < seqs.size(); ++i) widest = std::max(widest, seqs[i] - seqs[i - 1]);
  const double gap = widest * 0.2;
  // Below 15 s on a quiet machine (the 9 s watchdog and the switch); three times that leaves
  // room for two loaded cores running several labs, and still fails a fallback that stalls.
  std::cout << fmt::format("widest gap in the replies {:.1f} s (bound 15 s)\n", gap);
  EXPECT_LT(gap, 45.0) << after_cut;
}

TEST_F(E2eLabTest, RestartKeepsThePublicKeyAlsoWithoutTheRelayInItsState) {
  Build();
  Start({kA});
  auto has_key = [](const base::Json& section) {
    return section.is_object() && !section.value("publicKey", "").empty();
  };
  base::Result<base::Json> first = lab_->AwaitReportedInterface(kA, 0, has_key);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string key = (*first)["publicKey"];
  for (bool drop_relay : {false, true}) {
    SCOPED_TRACE(drop_relay ? "without \"relay\"" : "as saved");
    base::Error stopped = lab_->Stop(kA);
    ASSERT_FALSE(stopped) << stopped.Message();
    EXPECT_TRUE(MarkerKept(kA));
    std::string state_path;
    for (const auto& entry : fs::recursive_directory_iterator(lab_->NodePath(kA, "state"))) {
      if (entry.path().filename() == "wg.json") state_path = entry.path().string();
    }
    ASSERT_FALSE(state_path.empty()) << "no wg.json";
    if (drop_relay) {
      base::Result<base::Json> state = base::Parse(ReadText(state_path));
      ASSERT_TRUE(state.ok());
      ASSERT_TRUE(state->contains("relay")) << state->dump();
      state->erase("relay");
      std::ofstream(state_path) << state->dump();
    }
    const std::size_t from = lab_->ControllerEventCount();
    Start({kA});
    base::Result<base::Json> again = lab_->AwaitReportedInterface(kA, from, has_key);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ((*again)["publicKey"], key);
  }
  ASSERT_FALSE(lab_->Stop(kA));
  EXPECT_TRUE(MarkerKept(kA));
}

// What a Report's properties hold under key, or null.
base::Json SectionOf(const base::Json& properties, const char* key) {
  return properties.is_object() ? properties.value(key, base::Json()) : base::Json();
}

bool HasImage(const base::Json& properties, std::string_view program) {
  const base::Json images = SectionOf(SectionOf(properties, "software"), "images");
  return images.is_array() && std::any_of(images.begin(), images.end(), [&](const auto& image) {
           return image.value("program", "") == program;
         });
}

// A section of a Report, and whether properties carry it as the component writes it.
struct ReportedSection {
  const char* component;
  std::function<bool(const base::Json&)> present;
};

std::function<bool(const base::Json&)> Has(const char* key) {
  return [key](const base::Json& properties) { return !SectionOf(properties, key).is_null(); };
}

// A running daemon reports to the controller what each of its components writes into a Report,
// the optional ones included: "L4GW" with a layer-4 gateway on a's loopback, "WebProxy" with a
// web proxy port, "Debug" once the controller turns its switch on. "software" holds an image of
// the OS component ("agent") and one of the upgrade component ("os").
TEST_F(E2eLabTest, ReportCarriesTheSectionOfEveryComponent) {
  LabOptions options;
  options.organization = {{"searchDomains", base::Json::array({"e2e.corva"})}};
  base::Result<std::unique_ptr<Lab>> made = Lab::Create(options);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  lab_ = std::move(*made);
  base::Result<std::unique_ptr<Process>> gateway =
      Process::Start({"ip", "netns", "exec", lab_->Node(kA).name(), "/usr/bin/python3", "-W",
                      "ignore", CV_TEST_L4GW_PY});
  ASSERT_TRUE(gateway.ok()) << gateway.error().Message();
  auto listening = (*gateway)->AwaitLine("\"port\"");
  ASSERT_TRUE(listening.ok()) << (*gateway)->Output();
  base::Result<base::Json> port = base::Parse(listening->first);
  ASSERT_TRUE(port.ok()) << listening->first;
  lab_->SetConfigEnv(kA, fmt::format("CV_L4GW=http://127.0.0.1:{}\nCV_WEB_PROXY_PORT=8480\n",
                                     port->value("port", 0)));
  Start({kA});
  // The controller's Requests reach a node once its first Report is in.
  ASSERT_TRUE(lab_->AwaitReport(kA, 0, [](const base::Json&) { return true; }).ok());
  lab_->SendToController(R"(request {"debug": {"preventDirectLink": true}})");

  const std::vector<ReportedSection> sections = {
      {"OS", [](const base::Json& p) { return Has("os")(p) && HasImage(p, "agent"); }},
      {"Upgrade", [](const base::Json& p) { return HasImage(p, "os"); }},
      {"NodeCatalog",
       [](const base::Json& p) {
         return SectionOf(SectionOf(p, "tunnelInterface"), "domain") == "e2e.corva";
       }},
      {"Security", Has("security")},
      {"Connectivity", Has("connectivity")},
      {"Network", Has("attachedNetworks")},
      {"WG",
       [](const base::Json& p) {
         const base::Json key = SectionOf(SectionOf(p, "tunnelInterface"), "publicKey");
         return key.is_string() && !key.get<std::string>().empty() && Has("tunnelPeers")(p) &&
                Has("relay")(p);
       }},
      {"DNS",
       [](const base::Json& p) {
         return SectionOf(SectionOf(p, "tunnelInterface"), "searchDomains") ==
                base::Json::array({"e2e.corva"});
       }},
      {"WLAN", [](const base::Json& p) { return Has("wlan")(p) && Has("owner")(p); }},
      {"L4GW", Has("l4Gateway")},
      {"WebProxy", Has("ingress")},
      {"Debug",
       [](const base::Json& p) {
         return SectionOf(SectionOf(p, "debug"), "preventDirectLink") == true;
       }},
  };
  std::vector<std::string> missing;
  base::Result<base::Json> report = lab_->AwaitReport(kA, 0, [&](const base::Json& properties) {
    missing.clear();
    for (const ReportedSection& section : sections) {
      if (!section.present(properties)) missing.push_back(section.component);
    }
    return missing.empty();
  });
  EXPECT_TRUE(report.ok()) << "the last Report lacks the sections of "
                           << fmt::format("{}", fmt::join(missing, ", "));
}

// The engine's answer to a UAPI "get" on the node's control socket, asked inside its mount
// namespace as user (root or nobody); the Python error text when it cannot connect.
base::Result<std::string> UapiGet(const Lab& lab, int node, const std::string& user) {
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "try:\n"
      "    s.connect(sys.argv[1])\n"
      "except OSError as e:\n"
      "    print(type(e).__name__); sys.exit(0)\n"
      "s.sendall(b'get=1\\n\\n')\n"
      "out = b''\n"
      "while b'errno=' not in out:\n"
      "    chunk = s.recv(65536)\n"
      "    if not chunk: break\n"
      "    out += chunk\n"
      "print(out.decode())\n";
  std::vector<std::string> argv = {"nsenter", "-t", std::to_string(lab.DaemonPid(node)), "-m"};
  if (user != "root") argv.insert(argv.end(), {"runuser", "-u", user, "--"});
  argv.insert(argv.end(),
              {"/usr/bin/python3", "-c", script,
               fmt::format("/run/corvanet/wireguard/{}.sock", kNodeSpecs[node].interface)});
  return lab.Node(node).Exec(argv);
}

// The values of the key lines of a UAPI answer ("private_key", "preshared_key"), in hex.
std::vector<std::string> KeyValues(const std::string& uapi, std::string_view name) {
  std::vector<std::string> values;
  std::istringstream lines(uapi);
  const std::string prefix = std::string(name) + "=";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

std::string HexToBase64(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return base::Base64Encode(bytes);
}

TEST_F(E2eLabTest, ControlSocketIsRootsOnlyAndNoKeyReachesTheTraceLog) {
  Build("trace");
  Start({kA, kB});
  ExpectDirect({{kA, kB}, {kB, kA}});
  ExpectPing(kA, kB);
  std::vector<std::string> secrets;
  for (int n : {kA, kB}) {
    base::Result<std::string> refused = UapiGet(*lab_, n, "nobody");
    ASSERT_TRUE(refused.ok()) << refused.error().Message();
    EXPECT_EQ(base::TrimSpace(*refused), "PermissionError") << kNodeSpecs[n].name;
    base::Result<std::string> got = UapiGet(*lab_, n, "root");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_THAT(*got, HasSubstr("errno=0")) << *got;
    for (const char* name : {"private_key", "preshared_key"}) {
      std::vector<std::string> values = KeyValues(*got, name);
      ASSERT_FALSE(values.empty()) << name << " in\n" << *got;
      secrets.insert(secrets.end(), values.begin(), values.end());
    }
  }
  for (int n : {kA, kB}) {
    base::Error stopped = lab_->Stop(n);
    ASSERT_FALSE(stopped) << stopped.Message();
    EXPECT_TRUE(MarkerKept(n)) << kNodeSpecs[n].name;
  }
  for (int n : {kA, kB}) {
    const std::string logs = lab_->Logs(n);
    EXPECT_THAT(logs, HasSubstr("TRACE")) << kNodeSpecs[n].name;
    for (const std::string& hex : secrets) {
      EXPECT_THAT(logs, Not(HasSubstr(hex))) << kNodeSpecs[n].name << " logs a key in hex";
      EXPECT_THAT(logs, Not(HasSubstr(HexToBase64(hex))))
          << kNodeSpecs[n].name << " logs a key in Base64";
    }
  }
}

TEST_F(E2eLabTest, HundredMegabytesCrossTheTunnel) {
  Build();
  Start({kA, kB});
  ExpectDirect({{kA, kB}, {kB, kA}});
  base::Result<std::unique_ptr<Process>> server =
      Process::Start({"ip", "netns", "exec", lab_->Node(kB).name(), "iperf3", "-s", "-1", "-B",
                      kNodeSpecs[kB].tunnel_address});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  // Its output waits in a buffer: the listening socket tells that it is ready.
  bool listening = false;
  for (int i = 0; i < 600 && !listening; ++i) {  // a watchdog of 60 s
    base::Result<std::string> ss = lab_->Node(kB).Exec({"ss", "-Hltn", "sport = :5201"});
    listening = ss.ok() && !base::TrimSpace(*ss).empty();
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening) << (*server)->Output();
  base::Result<std::string> client =
      lab_->Node(kA).Exec({"iperf3", "-c", kNodeSpecs[kB].tunnel_address, "-n", "100M", "-J"});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  base::Result<base::Json> report = base::Parse(*client);
  ASSERT_TRUE(report.ok()) << *client;
  // All of it sent over TCP; the receiver's count is taken as the sender ends, short of its tail.
  const base::Json& sent = (*report)["end"]["sum_sent"];
  const base::Json& sum = (*report)["end"]["sum_received"];
  EXPECT_GE(sent.value("bytes", std::uint64_t{0}), std::uint64_t{100} << 20) << *client;
  EXPECT_GE(sum.value("bytes", std::uint64_t{0}), std::uint64_t{90} << 20) << *client;
  std::cout << fmt::format("100 MiB at {:.0f} Mbit/s\n", sum.value("bits_per_second", 0.0) / 1e6);
}

}  // namespace
}  // namespace cv::lab::e2e
