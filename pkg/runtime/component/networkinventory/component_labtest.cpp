// The component with the platform scanner in a namespace of its own. A node target: the node's
// tunnel address on lo with listeners on 22 and 443, 80 closed and 8443 dropped by nftables. A
// net target: the node and three hosts on a bridge, dnsmasq with PTR records on the first, an
// mDNS responder on the second. nmap, dig and `ip neigh` in the node's namespace are the oracles.
// Scheduler time is the manual clock, moved at the pace of real time while sockets are busy.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/runtime/component/networkinventory/component.h"
#include "pkg/runtime/component/networkinventory/networkinventory_testing.h"
#include "tests/lab/command.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"

namespace cv::component::networkinventory {
namespace {

using std::chrono::milliseconds;

const std::string kSupport = CV_DISCOVERY_SUPPORT_DIR;
constexpr char kPython[] = "/usr/bin/python3";

// "address:port" of every port nmap's TCP connect scan finds open.
std::set<std::string> NmapOpen(const lab::Netns& ns, const std::string& hosts,
                               const std::string& ports) {
  base::Result<std::string> out =
      ns.Exec({"nmap", "-sT", "-Pn", "-n", "-p", ports, "-oG", "-", hosts});
  EXPECT_TRUE(out.ok()) << out.error().Message();
  std::set<std::string> open;
  std::istringstream lines(out.ok() ? *out : "");
  for (std::string line; std::getline(lines, line);) {
    // "Host: 10.0.0.1 ()\tPorts: 22/open/tcp//ssh///, 80/closed/tcp//http///"
    const std::size_t ports_at = line.find("Ports: ");
    if (!line.starts_with("Host: ") || ports_at == std::string::npos) continue;
    const std::string host = line.substr(6, line.find(' ', 6) - 6);
    std::istringstream entries(line.substr(ports_at + 7));
    for (std::string entry; std::getline(entries, entry, ',');) {
      const std::size_t start = entry.find_first_not_of(' ');
      const std::size_t slash = entry.find('/', start);
      if (entry.compare(slash, 6, "/open/") == 0) {
        open.insert(host + ":" + entry.substr(start, slash - start));
      }
    }
  }
  return open;
}

std::set<std::string> OpenServices(const TargetRecord& record) {
  std::set<std::string> open;
  for (const auto& [id, device] : record.devices) {
    for (const auto& [key, service] : device->services) {
      if (service->state == "open") {
        open.insert(device->address + ":" + std::to_string(service->port));
      }
    }
  }
  return open;
}

class InventoryLabTest : public testing::InventoryTest {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    InventoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    node_ = NewNamespace("inv-node");
    ASSERT_TRUE(node_);
    ASSERT_FALSE(node_->IpBatch({"link set lo up"}));
    // The executor's threads create the scanner's sockets: they live in the node's namespace.
    ASSERT_FALSE(node_->Run([&] {
      for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
    }));
  }

  void TearDown() override {
    if (component_) component_->StopAsync();
    InventoryTest::TearDown();
    component_.reset();
    // Stopped clock timers hold wakeups of the executor, which goes first: the clock drops them.
    clock_->Advance(base::Duration::zero());
    work_.reset();
    io_.stop();
    for (std::thread& t : io_threads_) t.join();
    processes_.clear();
    hosts_.clear();
    bridge_.reset();
    node_.reset();
  }

  std::unique_ptr<lab::Netns> NewNamespace(std::string_view label) {
    auto ns = lab::Netns::Create(label);
    EXPECT_TRUE(ns.ok()) << ns.error().Message();
    if (!ns.ok()) return nullptr;
    // No automatic IPv6 addresses: the scans see IPv4 only.
    EXPECT_TRUE((*ns)->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}).ok());
    return std::move(*ns);
  }

  // A program in ns, running once it printed ready.
  lab::Process* Start(const lab::Netns& ns, std::vector<std::string> argv, std::string_view ready) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
    auto process = lab::Process::Start(argv);
    EXPECT_TRUE(process.ok()) << process.error().Message();
    if (!process.ok()) return nullptr;
    auto line = (*process)->AwaitLine(ready);
    EXPECT_TRUE(line.ok()) << (*process)->Output();
    processes_.push_back(std::move(*process));
    return processes_.back().get();
  }

  void StartInventory() {
    ASSERT_FALSE(node_->Run([&] {
      Dependencies deps;
      deps.io = &io_;
      MakeInventory(std::move(deps));
      ASSERT_FALSE(component_->StartAsync());
    }));
    clock_->WaitForTimers(2);  // the first scheduler tick and the cache write
  }

  // Moves the manual clock at about the pace of real time until done holds (bounded, so that a
  // fault fails instead of hanging).
  bool Drive(const std::function<bool()>& done) {
    for (int step = 0; step < 6000; ++step) {
      if (done()) return true;
      clock_->Advance(milliseconds(10));
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
  std::unique_ptr<lab::Netns> node_;
  std::unique_ptr<lab::Netns> bridge_;
  std::vector<std::unique_ptr<lab::Netns>> hosts_;
  std::vector<std::unique_ptr<lab::Process>> processes_;
};

TEST_F(InventoryLabTest, NodeTargetServicesAreTheOpenPortsNmapFinds) {
  ASSERT_FALSE(node_->IpBatch({"addr add 100.64.0.5/32 dev lo"}));
  for (const std::vector<std::string>& nft : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "lab"},
           {"nft", "add", "chain", "inet", "lab", "input", "{", "type", "filter", "hook", "input",
            "priority", "0", ";", "}"},
           {"nft", "add", "rule", "inet", "lab", "input", "tcp", "dport", "8443", "drop"}}) {
    base::Result<std::string> done = node_->Exec(nft);
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }
  ASSERT_TRUE(Start(*node_, {kPython, kSupport + "/listen.py", "100.64.0.5", "22"}, "listening"));
  lab::Process* https =
      Start(*node_, {kPython, kSupport + "/listen.py", "100.64.0.5", "443"}, "listening");
  ASSERT_TRUE(https);
  const std::set<std::string> open = NmapOpen(*node_, "100.64.0.5", "22,80,443,8443");
  ASSERT_EQ(open, (std::set<std::string>{"100.64.0.5:22", "100.64.0.5:443"}));

  connectivity_->Set(NodePolicy({22, 80, 443, 8443}));
  StartInventory();
  ASSERT_TRUE(Drive([&] {
    std::optional<TargetRecord> t = Target("t-node");
    return t && t->scan.state == "ready" && t->service_coverage_complete;
  }));
  const TargetRecord first = *Target("t-node");
  EXPECT_EQ(first.scan.coverage, "full");
  EXPECT_EQ(OpenServices(first), open);
  const DeviceRecord& node = *first.devices.at(DeviceID("t-node", "100.64.0.5"));
  EXPECT_FALSE(node.services.contains("tcp:80"));    // closed: no service
  EXPECT_FALSE(node.services.contains("tcp:8443"));  // dropped: nothing known

  // 443 goes away; the next service window finds it closed.
  std::erase_if(processes_, [&](const auto& p) { return p.get() == https; });
  ASSERT_EQ(NmapOpen(*node_, "100.64.0.5", "22,80,443,8443"),
            std::set<std::string>{"100.64.0.5:22"});
  clock_->Advance(kServiceInterval);
  ASSERT_TRUE(Drive([&] {
    const std::optional<TargetRecord> t = Target("t-node");
    const DeviceRecord& d = *t->devices.at(node.id);
    return d.services.contains("tcp:443") && d.services.at("tcp:443")->state == "offline";
  }));
  const TargetRecord second = *Target("t-node");
  EXPECT_EQ(OpenServices(second), std::set<std::string>{"100.64.0.5:22"});
  EXPECT_FALSE(second.devices.at(node.id)->services.contains("tcp:8443"));

  component_->StopAsync();  // writes at once
  ASSERT_TRUE(std::filesystem::exists(CacheFile()));
  (void)lines_.Take();
  StartInventory();
  EXPECT_EQ(lines_.Matching("Loaded local discovery cache").size(), 1u);
  const std::optional<TargetRecord> loaded = Target("t-node");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->devices.at(node.id)->services, second.devices.at(node.id)->services);
}

// 10.77.0.0/24 on a bridge: the node at .1 and hosts at .11, .12 and .13.
class NetLabTest : public InventoryLabTest {
 protected:
  void SetUp() override {
    InventoryLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg_.inventory_scan = system::InventoryScanScope(system::kInventoryScanAll);
    cfg_.inventory_scan_ports = {22, 80, 443};
    bridge_ = NewNamespace("inv-br");
    ASSERT_TRUE(bridge_);
    ASSERT_FALSE(bridge_->IpBatch({"link add br0 type bridge", "link set br0 up"}));
    ASSERT_FALSE(node_->AddVeth("lan0", *bridge_, "pn"));
    ASSERT_FALSE(bridge_->IpBatch({"link set pn master br0"}));
    ASSERT_FALSE(node_->IpBatch({"addr add 10.77.0.1/24 dev lan0"}));
    for (int i = 1; i <= 3; ++i) {
      hosts_.push_back(NewNamespace("inv-h" + std::to_string(i)));
      ASSERT_TRUE(hosts_.back());
      const std::string port = "p" + std::to_string(i);
      ASSERT_FALSE(hosts_.back()->AddVeth("lan0", *bridge_, port));
      ASSERT_FALSE(bridge_->IpBatch({"link set " + port + " master br0"}));
      ASSERT_FALSE(
          hosts_.back()->IpBatch({"link set lo up", "addr add " + Host(i) + "/24 dev lan0"}));
    }
    ASSERT_TRUE(Start(*hosts_[0],
                      {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-hosts",
                       "--no-resolv", "--bogus-priv", "--bind-interfaces", "--listen-address",
                       Host(1), "--pid-file=", "--user=root", "--log-facility=-",
                       "--ptr-record=11.0.77.10.in-addr.arpa,h1.lab",
                       "--ptr-record=13.0.77.10.in-addr.arpa,h3.lab"},
                      "started"));
    ASSERT_TRUE(Start(*hosts_[0], {kPython, kSupport + "/listen.py", Host(1), "22"}, "listening"));
    ASSERT_TRUE(Start(*hosts_[1],
                      {kPython, kSupport + "/mdns_responder.py", Host(2), "h2-printer.local"},
                      "mdns responder ready"));
    ASSERT_TRUE(Start(*hosts_[1], {kPython, kSupport + "/listen.py", Host(2), "443"}, "listening"));
    h3_listener_ =
        Start(*hosts_[2], {kPython, kSupport + "/listen.py", Host(3), "22", "443"}, "listening");
    ASSERT_TRUE(h3_listener_);
    SetNetworkFacts();
    connectivity_->Set(testing::LanPolicy("10.77.0.0/24"));
  }

  static std::string Host(int i) { return "10.77.0.1" + std::to_string(i); }

  void SetNetworkFacts() {
    base::Result<base::Json> link = node_->IpJson("link show lan0");
    ASSERT_TRUE(link.ok()) << link.error().Message();
    runshared::DiscoveredInterface lan0;
    lan0.name = "lan0";
    lan0.index = (*link)[0].at("ifindex").get<std::int64_t>();
    lan0.hardware_addr = (*link)[0].at("address").get<std::string>();
    lan0.kind = "ethernet";
    lan0.is_up = true;
    lan0.is_running = true;
    lan0.addresses = {"10.77.0.1/24"};
    runshared::NetworkSnapshot n;
    n.discovered.interfaces = std::vector<runshared::DiscoveredInterface>{lan0};
    auto dns = std::make_shared<runshared::LocalNetworkDNSFacts>();
    runshared::LocalNetworkDNSResolver resolver;
    resolver.address = Host(1);
    resolver.port = 53;
    dns->resolvers = {resolver};
    runshared::LocalNetworkFacts facts;
    facts.network_id = "n1";
    facts.address = "10.77.0.0/24";
    facts.if_name = "lan0";
    facts.dns = dns;
    n.local_facts = {facts};
    networks_->Set(n);
  }

  // The link-layer address `ip neigh` of the node knows for each address on lan0.
  std::map<std::string, std::string> NeighborMACs() {
    std::map<std::string, std::string> macs;
    base::Result<base::Json> entries = node_->IpJson("neigh show dev lan0");
    EXPECT_TRUE(entries.ok()) << entries.error().Message();
    if (!entries.ok()) return macs;
    for (const base::Json& e : *entries) {
      if (e.contains("lladdr")) macs[e.at("dst").get<std::string>()] = e.at("lladdr");
    }
    return macs;
  }

  std::vector<std::string> Dig(const std::string& address) {
    base::Result<std::string> out =
        node_->Exec({"dig", "+short", "+tries=3", "-x", address, "@" + Host(1)});
    EXPECT_TRUE(out.ok()) << out.error().Message();
    std::vector<std::string> names;
    std::istringstream lines(out.ok() ? *out : "");
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with('.')) line.pop_back();
      if (!line.empty()) names.push_back(line);
    }
    return names;
  }

  lab::Process* h3_listener_ = nullptr;
};

TEST_F(NetLabTest, DevicesNamesAndServicesMatchTheOracles) {
  const std::vector<std::string> h1_names = Dig(Host(1));
  const std::vector<std::string> h3_names = Dig(Host(3));
  ASSERT_EQ(h1_names, std::vector<std::string>{"h1.lab"});
  ASSERT_EQ(h3_names, std::vector<std::string>{"h3.lab"});
  ASSERT_TRUE(Dig(Host(2)).empty());

  StartInventory();
  ASSERT_TRUE(Drive([&] {
    std::optional<TargetRecord> t = Target("t-lan");
    return t && t->scan.state == "ready" && t->host_coverage_complete &&
           t->service_coverage_complete;
  }));
  const TargetRecord first = *Target("t-lan");
  EXPECT_EQ(first.scan.coverage, "full");
  const std::map<std::string, std::string> macs = NeighborMACs();
  std::map<std::string, std::vector<std::string>> names;
  std::map<std::string, std::string> device_macs;
  for (const auto& [id, device] : first.devices) {
    EXPECT_TRUE(device->online) << device->address;
    names[device->address] = device->hostnames;
    device_macs[device->address] = device->mac;
  }
  EXPECT_EQ(device_macs, (std::map<std::string, std::string>{
                             {Host(1), macs.at(Host(1))},
                             {Host(2), macs.at(Host(2))},
                             {Host(3), macs.at(Host(3))},
                         }));
  EXPECT_EQ(names, (std::map<std::string, std::vector<std::string>>{
                       {Host(1), h1_names},
                       {Host(2), {"h2-printer.local"}},
                       {Host(3), h3_names},
                   }));
  const std::set<std::string> open = NmapOpen(*node_, "10.77.0.11-13", "22,80,443");
  EXPECT_EQ(open, (std::set<std::string>{Host(1) + ":22", Host(2) + ":443", Host(3) + ":22",
                                         Host(3) + ":443"}));
  EXPECT_EQ(OpenServices(first), open);

  // The third host leaves: the next host window misses it and sees the others.
  // The link goes first: the kernel tears a deleted namespace down in the background, and until
  // then the host would still answer.
  std::erase_if(processes_, [&](const auto& p) { return p.get() == h3_listener_; });
  ASSERT_TRUE(hosts_.back()->Ip("link del lan0").ok());
  hosts_.pop_back();
  clock_->Advance(kHostInterval);
  ASSERT_TRUE(Drive([&] {
    std::optional<TargetRecord> t = Target("t-lan");
    return t && t->scan.last_host_scan_at != first.scan.last_host_scan_at;
  }));
  const TargetRecord second = *Target("t-lan");
  const DeviceRecord& gone = *second.devices.at(DeviceID("t-lan", Host(3)));
  const DeviceRecord& before = *first.devices.at(gone.id);
  EXPECT_EQ(gone.last_seen_at, before.last_seen_at);
  EXPECT_GT(gone.last_probed_at, gone.last_seen_at);
  for (int i : {1, 2}) {
    const DeviceRecord& stays = *second.devices.at(DeviceID("t-lan", Host(i)));
    EXPECT_GT(stays.last_seen_at, first.devices.at(stays.id)->last_seen_at) << Host(i);
  }
}

}  // namespace
}  // namespace cv::component::networkinventory
