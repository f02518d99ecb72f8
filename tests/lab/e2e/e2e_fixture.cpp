#include "tests/lab/e2e/e2e_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "tests/lab/command.h"
#include "tests/support/controller/driver.h"

namespace cv::lab::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::array<NodeSpec, kNodes> kNodeSpecs = {{
    {"a", "E2E-A", "node-a", "100.80.0.1", "corva0", "wlan0", "10.1.0.2"},
    {"b", "E2E-B", "node-b", "100.80.0.2", "corva1", "eth0", "10.2.0.2"},
    {"c", "E2E-C", "node-c", "100.80.0.3", "corva2", "eth0", "198.18.3.1"},
}};

namespace {

constexpr char kServers[] = "198.18.0.1";
constexpr char kRelayHost[] = "relay.lab";
constexpr char kControllerPort[] = "8443";
// The NATs' public addresses, by node.
constexpr const char* kNatPublic[] = {"198.18.1.1", "198.18.2.1"};
constexpr const char* kNatInside[] = {"10.1.0.1", "10.2.0.1"};
constexpr const char* kNatLan[] = {"10.1.0.0/24", "10.2.0.0/24"};

base::Error WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return base::Errorf("writing {}", path);
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RandomHex(std::size_t bytes) {
  std::random_device random;
  std::string hex;
  for (std::size_t i = 0; i < bytes; ++i) hex += fmt::format("{:02x}", random() & 0xff);
  return hex;
}

std::string EscapeDots(std::string_view address) {
  return std::regex_replace(std::string(address), std::regex("\\."), "\\.");
}

// Whether the process has exited (a zombie until it is reaped) or is gone.
bool Exited(pid_t pid) {
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

std::optional<base::Json> ParseMessage(const base::Json& event) {
  if (event.value("event", "") != "message") return std::nullopt;
  base::Result<base::Json> parsed = base::Parse(event.value("text", ""));
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

}  // namespace

PeerCheck LinkIs(std::string link_type) {
  return [link_type = std::move(link_type)](const PeerRow& row) {
    return row.is_link_up && row.link_type == link_type;
  };
}

base::Result<std::unique_ptr<Lab>> Lab::Create(std::string log_level) {
  return Create(LabOptions{.log_level = std::move(log_level)});
}

base::Result<std::unique_ptr<Lab>> Lab::Create(const LabOptions& options) {
  std::unique_ptr<Lab> lab(new Lab());
  lab->log_level_ = options.log_level;
  lab->nat_ = options.nat;
  lab->synthetic_peers_ = options.synthetic_peers;
  lab->organization_extra_ = options.organization;
  lab->unjoined_ = options.unjoined;
  CV_RETURN_IF_ERROR(lab->Build());
  return lab;
}

base::Error Lab::Build() {
  std::string pattern = (fs::temp_directory_path() / "cv-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::Error::New("no lab folder");
  dir_ = pattern;
  CV_RETURN_IF_ERROR(BuildNetwork());
  CV_RETURN_IF_ERROR(WriteEtcFiles());
  return StartServers();
}

base::Error Lab::BuildNetwork() {
  CV_ASSIGN_OR_RETURN(wan_, Netns::Create("e2e-wan"));
  CV_RETURN_IF_ERROR(
      wan_->IpBatch({"link set lo up", fmt::format("addr add {}/32 dev lo", kServers)}));
  CV_RETURN_IF_ERROR(wan_->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).error());
  for (int n = 0; n < kNodes; ++n) {
    const NodeSpec& spec = kNodeSpecs[n];
    CV_ASSIGN_OR_RETURN(nodes_[n], Netns::Create(fmt::format("e2e-{}", spec.side)));
    const std::string wan_link = fmt::format("w{}", spec.side);
    const std::string gateway = fmt::format("198.18.{}.254", n + 1);
    if (n == kC) {
      CV_RETURN_IF_ERROR(nodes_[n]->AddVeth(spec.lan, *wan_, wan_link));
    } else {
      CV_ASSIGN_OR_RETURN(nats_[n], Netns::Create(fmt::format("e2e-nat{}", spec.side)));
      const Netns& nat = *nats_[n];
      CV_RETURN_IF_ERROR(nodes_[n]->AddVeth(spec.lan, nat, "lan0"));
      CV_RETURN_IF_ERROR(nat.AddVeth("wan0", *wan_, wan_link));
      CV_RETURN_IF_ERROR(
          nat.IpBatch({"link set lo up", fmt::format("addr add {}/24 dev lan0", kNatInside[n]),
                       fmt::format("addr add {}/24 dev wan0", kNatPublic[n]),
                       fmt::format("route add default via {}", gateway)}));
      CV_RETURN_IF_ERROR(nat.Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).error());
      // Masquerade keeps the source port where it is free. Unsolicited datagrams to the router
      // itself are dropped before their conntrack entry is confirmed, as a home router does.
      const std::string rules =
          "table ip cvnat {\n"
          "  chain post { type nat hook postrouting priority 100 ; oifname \"wan0\" masquerade ; "
          "}\n"
          "  chain in { type filter hook input priority 0 ; iifname \"wan0\" meta l4proto udp "
          "drop ; }\n"
          "}\n";
      CV_RETURN_IF_ERROR(WriteFile(dir_ + "/nat.nft", rules));
      if (nat_) {
        CV_RETURN_IF_ERROR(nat.Exec({"nft", "-f", dir_ + "/nat.nft"}).error());
      }
    }
    CV_RETURN_IF_ERROR(wan_->Ip(fmt::format("addr add {}/24 dev {}", gateway, wan_link)).error());
    if (n != kC && !nat_) {
      CV_RETURN_IF_ERROR(
          wan_->Ip(fmt::format("route add {} via {}", kNatLan[n], kNatPublic[n])).error());
    }
    CV_RETURN_IF_ERROR(nodes_[n]->IpBatch(
        {"link set lo up", fmt::format("addr add {}/24 dev {}", spec.underlay, spec.lan),
         fmt::format("route add default via {}", n == kC ? gateway : kNatInside[n])}));
  }
  return {};
}

base::Error Lab::WriteEtcFiles() {
  const std::string resolv = ReadFile("/etc/resolv.conf");
  for (int n = 0; n < kNodes; ++n) {
    const std::string etc = "/etc/netns/" + nodes_[n]->name();
    std::error_code err;
    fs::create_directories(etc, err);
    if (err) return base::Errorf("making {}: {}", etc, err.message());
    etc_dirs_.push_back(etc);
    CV_RETURN_IF_ERROR(WriteFile(
        etc + "/hosts", fmt::format("127.0.0.1 localhost\n{} {}\n", kServers, kRelayHost)));
    // The daemon sets its DNS here, never in the host's file.
    CV_RETURN_IF_ERROR(WriteFile(etc + "/resolv.conf", resolv));
  }
  return {};
}

base::Error Lab::StartServers() {
  const std::string ca = dir_ + "/ca";
  fs::create_directories(ca);
  CV_RETURN_IF_ERROR(testcontroller::MakeServerCertificates(
      ca, fmt::format("IP:{},DNS:{}", kServers, kRelayHost)));

  CV_ASSIGN_OR_RETURN(coturn_, Coturn::Start(*wan_, kServers));

  CV_ASSIGN_OR_RETURN(
      relay_,
      Process::Start({"ip", "netns", "exec", wan_->name(), "/usr/bin/python3", "-W", "ignore",
                      CV_RELAY_SUPPORT_DIR "/relay.py", "--cert", ca + "/server.pem", "--key",
                      ca + "/server.key", "--client-ca", ca + "/ca.pem", "--listen", kServers}));
  CV_RETURN_IF_ERROR(relay_->AwaitLine("relay listening on").error());

  base::Json scenario = base::Json::object();
  base::Json organization = {{"id", "org-e2e"},
                             {"name", "E2E Org"},
                             {"domain", "e2e.corva"},
                             {"adminKey", RandomHex(32)},
                             {"caCert", ca + "/ca.pem"},
                             {"caKey", ca + "/ca.key"},
                             {"stunServerUrls", {fmt::format("stun:{}:3478", kServers)}}};
  if (synthetic_peers_ > 0) organization["syntheticPeers"] = synthetic_peers_;
  organization["relay"] = {
      {"regions",
       {{{"id", "lab"},
         {"providerId", "lab"},
         {"name", "Lab"},
         {"zones",
          {{{"id", "lab-1"},
            {"name", "Lab 1"},
            {"servers", {{{"hostname", kRelayHost}, {"ipv4", kServers}}}}}}}}}}};
  organization["nodes"] = base::Json::array();
  for (int n = 0; n < kNodes; ++n) {
    const NodeSpec& spec = kNodeSpecs[n];
    scenario["nodes"][spec.serial] =
        std::find(unjoined_.begin(), unjoined_.end(), n) == unjoined_.end();
    organization["nodes"].push_back(
        {{"serial", spec.serial}, {"name", spec.name}, {"address", spec.tunnel_address}});
  }
  organization.update(organization_extra_);
  scenario["organization"] = organization;
  CV_RETURN_IF_ERROR(WriteFile(dir_ + "/scenario.json", scenario.dump()));
  CV_ASSIGN_OR_RETURN(controller_, testcontroller::TestController::Start(
                                       {.listen = fmt::format("{}:{}", kServers, kControllerPort),
                                        .cert = ca + "/server.pem",
                                        .key = ca + "/server.key",
                                        .client_ca = ca + "/ca.pem",
                                        .scenario = dir_ + "/scenario.json",
                                        .netns = wan_->name()}));
  return {};
}

Lab::~Lab() {
  for (int n = 0; n < kNodes; ++n) Stop(n).IgnoreError();  // Process ends what stays
  controller_.reset();
  relay_.reset();
  coturn_.reset();
  std::error_code ignored;
  for (const std::string& etc : etc_dirs_) fs::remove_all(etc, ignored);
  fs::remove("/etc/netns", ignored);  // only when no one else has a folder there
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string Lab::NodePath(int node, const std::string& name) const {
  return fmt::format("{}/{}/{}", dir_, kNodeSpecs[node].side, name);
}

pid_t Lab::DaemonPid(int node) const { return daemons_[node] ? daemons_[node]->pid() : -1; }

base::Error Lab::Start(int node) {
  if (daemons_[node]) return base::Errorf("node {} runs already", kNodeSpecs[node].side);
  const NodeSpec& spec = kNodeSpecs[node];
  const std::string home = NodePath(node, "");
  if (!fs::exists(home)) {
    for (const char* sub : {"", "programdata", "config", "state", "log", "wg-socket"}) {
      fs::create_directory(home + sub);
      fs::permissions(home + sub, fs::perms::owner_all);
    }
    CV_RETURN_IF_ERROR(WriteFile(home + "wg-socket/marker", "kept\n"));
  }
  if (!config_env_[node].empty()) {
    CV_RETURN_IF_ERROR(WriteFile(home + "config/corvad.env", config_env_[node]));
  }
  // A /run of its own: the engine's control socket folder is host-wide. An /etc of its own over
  // the host's, since the host DNS entry keeps its backup next to resolv.conf; it still shows
  // the namespace's resolv.conf and hosts, which the tools run in the namespace read.
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   nodes_[node]->name(),
                                   "sh",
                                   "-c",
                                   "mount -t tmpfs -o mode=0755 cv-e2e-run /run && exec \"$@\"",
                                   "sh",
                                   CV_PRIVATE_ETC_SCRIPT,
                                   home + "etc",
                                   "env",
                                   "PROGRAMDATA=" + home + "programdata",
                                   "SSL_CERT_FILE=" + dir_ + "/ca/ca.pem",
                                   CV_CORVAD_BINARY,
                                   "--controller",
                                   fmt::format("{}:{}", kServers, kControllerPort),
                                   "--config-dir",
                                   home + "config",
                                   "--state-dir",
                                   home + "state",
                                   "--log-dir",
                                   home + "log",
                                   "--socket",
                                   Socket(node),
                                   "--interface",
                                   spec.interface,
                                   "--wg-socket",
                                   "unix://" + home + "wg-socket/",
                                   "--log-level",
                                   log_level_};
  if (endpoints_[node].ui) argv.push_back("--ui");
  CV_ASSIGN_OR_RETURN(daemons_[node], Process::Start(argv));
  if (node >= provisioned_) {
    base::Result<base::Json> done = controller_->Await("provisioned", next_provisioned_event_);
    if (!done.ok()) return base::Errorf("node {} was not provisioned", spec.side);
    next_provisioned_event_ = done->value("index", std::size_t{0}) + 1;
    provisioned_ = node + 1;
  }
  return {};
}

base::Error Lab::StartAll() {
  for (int n = 0; n < kNodes; ++n) CV_RETURN_IF_ERROR(Start(n));
  return {};
}

base::Error Lab::Stop(int node) {
  if (!daemons_[node]) return {};
  const pid_t pid = daemons_[node]->pid();
  ::kill(pid, SIGTERM);
  bool exited = false;
  for (int i = 0; i < 1200 && !exited; ++i) {  // a watchdog of 120 s
    exited = Exited(pid);
    if (!exited) std::this_thread::sleep_for(100ms);
  }
  outputs_[node] += daemons_[node]->Output();
  daemons_[node].reset();
  if (!exited) return base::Errorf("node {} did not stop", kNodeSpecs[node].side);
  return {};
}

void Lab::SetConfigEnv(int node, std::string text) { config_env_[node] = std::move(text); }

void Lab::SetEndpoint(int node, DaemonEndpoint endpoint) { endpoints_[node] = std::move(endpoint); }

std::string Lab::Socket(int node) const {
  const std::string& socket = endpoints_[node].socket;
  return socket.empty() ? "unix://" + NodePath(node, "corvad.sock") : socket;
}

base::Result<CommandResult> Lab::Corva(int node, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   nodes_[node]->name(),
                                   (fs::path(CV_CORVAD_BINARY).parent_path() / "corva").string(),
                                   "--socket",
                                   Socket(node)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

std::string Lab::Logs(int node) const {
  std::string text = outputs_[node];
  if (daemons_[node]) text += daemons_[node]->Output();
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(NodePath(node, "log"), missing)) {
    text += "\n== " + entry.path().string() + "\n" + ReadFile(entry.path().string());
  }
  return text;
}

void Lab::PrintLogTails(std::initializer_list<int> nodes) const {
  constexpr std::size_t kKeep = 60000;
  for (int n : nodes) {
    const std::string logs = Logs(n);
    std::cout << "== logs of " << kNodeSpecs[n].name << "\n"
              << (logs.size() > kKeep ? logs.substr(logs.size() - kKeep) : logs) << "\n";
  }
}

std::string Lab::Serial(int conn) const {
  for (const base::Json& event : controller_->Events()) {
    if (event.value("conn", -1) != conn) continue;
    std::optional<base::Json> message = ParseMessage(event);
    if (message && message->value("method", "") == "ClientHello") {
      return (*message)["params"].value("nodeId", "");
    }
  }
  return "";
}

std::vector<base::Json> Lab::Messages(int node, const std::string& method) const {
  std::vector<base::Json> found;
  std::map<int, std::string> serials;
  std::size_t index = 0;
  for (const base::Json& event : controller_->Events()) {
    const std::size_t at = index++;
    if (event.value("event", "") != "message") continue;
    const std::string text = event.value("text", "");
    if (text.find("\"" + method + "\"") == std::string::npos) continue;
    const int conn = event.value("conn", -1);
    if (!serials.contains(conn)) serials[conn] = Serial(conn);
    if (serials[conn] != kNodeSpecs[node].serial) continue;
    std::optional<base::Json> message = ParseMessage(event);
    if (message && message->value("method", "") == method) {
      (*message)["index"] = at;
      found.push_back(std::move(*message));
    }
  }
  return found;
}

std::optional<PeerRow> Lab::Peer(int node, int peer) const {
  const std::vector<base::Json> statuses = Messages(node, "Status");
  if (statuses.empty()) return std::nullopt;
  const base::Json& properties = statuses.back()["params"]["properties"];
  if (!properties.contains("tunnelPeers") || !properties["tunnelPeers"].is_array()) {
    return std::nullopt;
  }
  for (const base::Json& row : properties["tunnelPeers"]) {
    if (row.value("serial", "") != kNodeSpecs[peer].serial) continue;
    return PeerRow{row.value("isLinkUp", false), row.value("linkType", ""),
                   row.value("endpoint", "")};
  }
  return std::nullopt;
}

std::size_t Lab::PeerCount(int node) const {
  const std::vector<base::Json> statuses = Messages(node, "Status");
  if (statuses.empty()) return 0;
  const base::Json& properties = statuses.back()["params"]["properties"];
  const auto rows = properties.find("tunnelPeers");
  return rows != properties.end() && rows->is_array() ? rows->size() : 0;
}

base::Result<PeerRow> Lab::AwaitPeer(int node, int peer, const PeerCheck& check,
                                     std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<PeerRow> row;
  while (std::chrono::steady_clock::now() < deadline) {
    row = Peer(node, peer);
    if (row && check(*row)) return *row;
    std::this_thread::sleep_for(250ms);
  }
  if (!row)
    return base::Errorf("no row for {} from {}", kNodeSpecs[peer].name, kNodeSpecs[node].name);
  return base::Errorf("{}'s row for {}: up {}, linkType \"{}\", endpoint \"{}\"",
                      kNodeSpecs[node].name, kNodeSpecs[peer].name, row->is_link_up, row->link_type,
                      row->endpoint);
}

base::Json Lab::ReportedInterface(int node) const {
  const std::vector<base::Json> reports = Messages(node, "Report");
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    const base::Json& properties = (*it)["params"]["properties"];
    if (properties.contains("tunnelInterface")) return properties["tunnelInterface"];
  }
  return nullptr;
}

base::Result<base::Json> Lab::AwaitReportedInterface(
    int node, std::size_t from, const std::function<bool(const base::Json&)>& check) const {
  CV_ASSIGN_OR_RETURN(
      base::Json properties, AwaitReport(node, from, [&](const base::Json& properties) {
        return properties.contains("tunnelInterface") && check(properties["tunnelInterface"]);
      }));
  return properties["tunnelInterface"];
}

std::size_t Lab::ControllerEventCount() const { return controller_->EventCount(); }

base::Result<base::Json> Lab::AwaitReport(
    int node, std::size_t from, const std::function<bool(const base::Json&)>& check) const {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const base::Json& report : Messages(node, "Report")) {
      if (report.value("index", std::size_t{0}) < from) continue;
      const base::Json& properties = report["params"]["properties"];
      if (check(properties)) return properties;
    }
    std::this_thread::sleep_for(250ms);
  }
  return base::Errorf("no such Report from {}", kNodeSpecs[node].name);
}

void Lab::SendToController(const std::string& command) const { controller_->Send(command); }

std::string Lab::NatMapping(int nat) const {
  const int other = nat == kA ? kB : kA;
  auto out = nats_[nat]->Exec({"conntrack", "-L", "-p", "udp"});
  if (!out.ok()) return "";
  const std::regex line(fmt::format(
      "src={} dst={} sport=[0-9]+ dport=[0-9]+ .*src={} dst={} sport=[0-9]+ dport=([0-9]+)",
      EscapeDots(kNodeSpecs[nat].underlay), EscapeDots(kNatPublic[other]),
      EscapeDots(kNatPublic[other]), EscapeDots(kNatPublic[nat])));
  std::smatch m;
  std::istringstream lines(*out);
  for (std::string s; std::getline(lines, s);) {
    if (std::regex_search(s, m, line)) return fmt::format("{}:{}", kNatPublic[nat], m[1].str());
  }
  return "";
}

base::Error Lab::CutUdpBetweenNats(bool cut) const {
  if (!cut) return wan_->Exec({"nft", "delete", "table", "ip", "cvcut"}).error();
  const std::string rules = fmt::format(
      "table ip cvcut {{\n"
      "  chain cut {{ type filter hook forward priority 0 ;\n"
      "    ip saddr {0} ip daddr {1} meta l4proto udp drop ;\n"
      "    ip saddr {1} ip daddr {0} meta l4proto udp drop ; }}\n"
      "}}\n",
      kNatPublic[kA], kNatPublic[kB]);
  CV_RETURN_IF_ERROR(WriteFile(dir_ + "/cut.nft", rules));
  return wan_->Exec({"nft", "-f", dir_ + "/cut.nft"}).error();
}

}  // namespace cv::lab::e2e
