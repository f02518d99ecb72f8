#include "tests/lab/e2e/dns_lab.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace cv::lab::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kLanGateway[] = "10.20.0.1";
constexpr char kServers[] = "198.18.0.1";  // the controller's address in the wan

base::Error WriteDNSLabFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return base::Errorf("writing {}", path);
  return {};
}

// The organisation's network behind b and the DNS fact that b relays its domain.
base::Json LanOrganization() {
  const std::string serial = kNodeSpecs[kB].serial;
  base::Json resolver = {{"address", kLanDnsmasq}, {"port", 53}, {"transports", {"udp", "tcp"}}};
  base::Json fact = {{"node", {{"serial", serial}}},
                     {"network", {{"id", kLanNetwork}}},
                     {"resolvers", {resolver}},
                     {"matchDomains", {kLanDomain}},
                     {"reverseZones", {"0.20.10.in-addr.arpa"}}};
  return {
      {"networks",
       {{{"id", kLanNetwork}, {"name", "Corp"}, {"addresses", {kLanPrefix}}, {"node", serial}}}},
      {"dns", {{"generation", "1"}, {"facts", {fact}}}}};
}

std::string DnsmasqConfig() {
  // Three strings of TXT data: an answer of about 700 bytes.
  const std::string chunk(230, 'x');
  return fmt::format(
      "no-resolv\nno-hosts\nno-poll\nbind-interfaces\nlisten-address={0}\nport=53\n"
      "user=root\npid-file=\nlog-queries\nlog-facility=-\nlocal-ttl=300\n"
      "host-record=db.{1},{2}\n"
      "txt-record={3},\"{4}\",\"{4}\",\"{4}\"\n"
      "server=/{5}/{6}\n",
      kLanDnsmasq, kLanDomain, kDbAddress, kBigName, chunk, kForgedDomain, kLanForger);
}

std::string UnboundConfig(const std::string& dir) {
  return fmt::format(
      "server:\n  interface: {0}\n  port: 53\n  access-control: 0.0.0.0/0 allow\n"
      "  username: \"\"\n  chroot: \"\"\n  directory: \"{1}\"\n  pidfile: \"\"\n"
      "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  log-queries: yes\n  do-ip6: no\n"
      "  local-zone: \"{2}.\" static\n  local-data: \"{2}. 300 IN A {3}\"\n"
      "remote-control:\n  control-enable: no\n",
      kUnbound, dir, kUnboundName, kUnboundAddress);
}

}  // namespace

base::Result<std::unique_ptr<DNSLab>> DNSLab::Create(std::string log_level) {
  std::unique_ptr<DNSLab> lab(new DNSLab());
  CV_RETURN_IF_ERROR(lab->Build(std::move(log_level)));
  return lab;
}

base::Error DNSLab::Build(std::string log_level) {
  std::string pattern = (fs::temp_directory_path() / "cv-e2e-dns-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::Error::New("no DNS lab folder");
  dir_ = pattern;
  CV_ASSIGN_OR_RETURN(lab_, Lab::Create(LabOptions{.log_level = std::move(log_level),
                                                   .organization = LanOrganization()}));
  CV_ASSIGN_OR_RETURN(lan_, Netns::Create("e2e-lan"));
  const Netns& b = lab_->Node(kB);
  CV_RETURN_IF_ERROR(b.AddVeth("lan1", *lan_, "lan0"));
  CV_RETURN_IF_ERROR(b.Ip(fmt::format("addr add {}/24 dev lan1", kLanGateway)).error());
  CV_RETURN_IF_ERROR(
      lan_->IpBatch({"link set lo up", fmt::format("addr add {}/24 dev lan0", kLanDnsmasq),
                     fmt::format("addr add {}/24 dev lan0", kLanForger),
                     fmt::format("route add default via {}", kLanGateway)}));
  CV_RETURN_IF_ERROR(lab_->Wan().Ip(fmt::format("addr add {}/32 dev lo", kUnbound)).error());
  // b resolves through the LAN's dnsmasq, a through unbound; the daemons add their own entry.
  CV_RETURN_IF_ERROR(WriteDNSLabFile(fmt::format("/etc/netns/{}/resolv.conf", b.name()),
                                     fmt::format("nameserver {}\n", kLanDnsmasq)));
  CV_RETURN_IF_ERROR(
      WriteDNSLabFile(fmt::format("/etc/netns/{}/resolv.conf", lab_->Node(kA).name()),
                      fmt::format("nameserver {}\n", kUnbound)));
  return StartLanServers();
}

base::Error DNSLab::StartLanServers() {
  CV_RETURN_IF_ERROR(WriteDNSLabFile(dir_ + "/dnsmasq.conf", DnsmasqConfig()));
  CV_ASSIGN_OR_RETURN(dnsmasq_, Process::Start({"ip", "netns", "exec", lan_->name(), "dnsmasq",
                                                "-d", "-C", dir_ + "/dnsmasq.conf"}));
  CV_RETURN_IF_ERROR(dnsmasq_->AwaitLine("started, version").error());

  const base::Json script = {{"default", {{"forge", kForgedAddress}}}};
  CV_RETURN_IF_ERROR(WriteDNSLabFile(dir_ + "/forger.json", script.dump()));
  CV_ASSIGN_OR_RETURN(
      forger_,
      Process::Start({"ip", "netns", "exec", lan_->name(), "/usr/bin/python3",
                      CV_DNS_SUPPORT_DIR "/dns_server.py", "--listen",
                      fmt::format("{}:53", kLanForger), "--script", dir_ + "/forger.json"}));
  CV_RETURN_IF_ERROR(forger_->AwaitLine("dns server listening on").error());

  CV_RETURN_IF_ERROR(WriteDNSLabFile(dir_ + "/unbound.conf", UnboundConfig(dir_)));
  CV_ASSIGN_OR_RETURN(unbound_, Process::Start({"ip", "netns", "exec", lab_->Wan().name(),
                                                "unbound", "-d", "-c", dir_ + "/unbound.conf"}));
  return unbound_->AwaitLine("start of service").error();
}

DNSLab::~DNSLab() {
  dnsmasq_.reset();
  forger_.reset();
  unbound_.reset();
  lab_.reset();  // its daemons go before the LAN
  lan_.reset();
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

base::Error DNSLab::StartAB(std::chrono::seconds limit) {
  for (int node : {kA, kB}) CV_RETURN_IF_ERROR(lab_->Start(node));
  // Direct or through the relay: the rows need the tunnel, not its path, and on a loaded machine
  // the direct path may come later.
  const PeerCheck up = [](const PeerRow& row) { return row.is_link_up; };
  for (auto [from, to] : {std::pair{kA, kB}, std::pair{kB, kA}}) {
    CV_RETURN_IF_ERROR(lab_->AwaitPeer(from, to, up, limit).error());
  }
  // The relay path needs b's LAN facts and a's route into "corp": both follow the tunnel.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    base::Result<std::string> out = Dig(kA, {"+short", fmt::format("db.{}", kLanDomain)});
    if (out.ok() && base::TrimSpace(*out) == kDbAddress) return {};
    last = out.ok() ? *out : out.error().Message();
    std::this_thread::sleep_for(500ms);
  }
  return base::Errorf("a's DNS never answered db.{} through b: {}", kLanDomain, last);
}

base::Result<std::string> DNSLab::Dig(int node, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"dig", "+tries=1", "+time=5",
                                   fmt::format("@{}", kServiceAddress)};
  argv.insert(argv.end(), args.begin(), args.end());
  return lab_->Node(node).Exec(argv);
}

std::size_t DNSLab::UnboundQueries(const std::string& name, const std::string& type) const {
  return unbound_->CountLines(fmt::format(" {}. {} IN", name, type));
}

std::size_t DNSLab::DnsmasqQueries(const std::string& name, const std::string& type) const {
  return dnsmasq_->CountLines(fmt::format("query[{}] {} from", type, name));
}

base::Result<std::string> DNSLab::RelayRequest(int from, int to, const std::string& name,
                                               const std::string& type, bool trace) const {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   CV_DNS_SUPPORT_DIR "/relay_client.py",
                                   "--server",
                                   kNodeSpecs[to].tunnel_address,
                                   "--source-type",
                                   "node",
                                   "--source-id",
                                   kNodeSpecs[from].serial,
                                   "--network",
                                   kLanNetwork,
                                   name,
                                   type};
  if (trace) argv.push_back("--trace");
  return lab_->Node(from).Exec(argv);
}

base::Result<base::Json> DNSLab::Api(int node, const std::string& method, const std::string& path,
                                     const std::string& body) const {
  std::vector<std::string> argv = {"curl",
                                   "-sS",
                                   "--max-time",
                                   "60",
                                   "--unix-socket",
                                   lab_->NodePath(node, "corvad.sock"),
                                   "-X",
                                   method,
                                   "-H",
                                   "Content-Type: application/json"};
  if (!body.empty()) argv.insert(argv.end(), {"--data", body});
  argv.push_back("http://localhost/api/v1" + path);
  base::Result<std::string> out = lab_->Node(node).Exec(argv);
  if (!out.ok()) return base::Errorf("{} {}: {}", method, path, out.error().Message());
  base::Result<base::Json> parsed = base::Parse(*out);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("data")) {
    return base::Errorf("{} {}: {}", method, path, *out);
  }
  return (*parsed)["data"];
}

base::Result<base::Json> DNSLab::DNSSnapshot(int node) const {
  base::Result<base::Json> used = Api(node, "GET", "/used-profile");
  if (!used.ok()) return used.error();
  if (!used->is_object() || !used->contains("id"))
    return base::Errorf("no used profile: {}", used->dump());
  return Api(node, "GET", fmt::format("/profiles/{}/dns", used->value("id", "")));
}

void DNSLab::ScriptPolicyWithout(int node, const std::vector<std::string>& ids) const {
  lab_->SendToController(
      fmt::format("manifest {} {}", kNodeSpecs[node].serial, base::Json(ids).dump()));
}

base::Error DNSLab::Silence(int node, bool silent) const {
  const Netns& ns = lab_->Node(node);
  if (!silent) return ns.Exec({"nft", "delete", "table", "inet", "cvsilent"}).error();
  const std::string rules = fmt::format(
      "table inet cvsilent {{\n"
      "  chain out {{ type filter hook output priority 0 ;\n"
      "    oifname \"{0}\" ip daddr {1} tcp dport 8443 accept ;\n"
      "    oifname \"{0}\" drop ; }}\n"
      "}}\n",
      kNodeSpecs[node].lan, kServers);
  const std::string path = fmt::format("{}/silent-{}.nft", dir_, kNodeSpecs[node].side);
  CV_RETURN_IF_ERROR(WriteDNSLabFile(path, rules));
  return ns.Exec({"nft", "-f", path}).error();
}

}  // namespace cv::lab::e2e
