#include "pkg/runtime/component/wireguard/component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/manual_clock.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/datapath/datapath_fakes_testing.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/component/wireguard/wireguard_testing.h"
#include "pkg/runtime/runshared/registration_state.h"
#include "pkg/runtime/runshared/services/connectivity_testing.h"

namespace cv::component::wireguard {

// Lets the tests wait for the loop's pending work.
class ComponentTestPeer {
 public:
  static void Run(Component& component, std::function<void()> fn) { component.Post(std::move(fn)); }
  static void Settle(Component& component) {
    auto done = std::make_shared<Completion>(1);
    component.Post([done] { done->Done(); });
    done->Wait();
  }
};

namespace {

constexpr std::string_view kOwnSerial = "node-component";

class RecordingSignaling final : public datapath::BackendSignalingService {
 public:
  void Close() override { Add("close"); }
  void HandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>&) override {}
  void NotifyPeerReachable(const std::string& s) override { Add("up " + s); }
  void NotifyPeerUnreachable(const std::string& s) override { Add("down " + s); }
  base::Error Rebind(const base::Addr& a) override {
    Add("rebind " + a.String());
    return {};
  }
  void RemovePeer(const std::string& s) override { Add("remove " + s); }
  void RequestRestartAll() override { Add("restart"); }
  void UpsertPeer(const datapath::SignalingPeer& p) override { Add("upsert " + p.serial); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Waits until call has been made.
  void Await(const std::string& call) {
    std::unique_lock lock(mu_);
    added_.wait(lock,
                [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }

 private:
  void Add(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    added_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> calls_;
};

// A relay client whose selection the test changes from an orchestrator thread of its own, which
// Close waits for, as the relay client's Close waits for its orchestrator.
struct RelaySelection {
  std::mutex mu;
  std::function<void(const relay::Servers&)> on_selected;
  std::thread orchestrator;

  void Select(const std::string& hostname) {
    std::function<void(const relay::Servers&)> notify;
    {
      std::lock_guard lock(mu);
      notify = on_selected;
    }
    relay::Server server;
    server.hostname = hostname;
    if (notify) notify({server});
  }
  void SelectOnOrchestrator(const std::string& hostname) {
    std::lock_guard lock(mu);
    orchestrator = std::thread([this, hostname] { Select(hostname); });
  }
  void JoinOrchestrator() {
    std::thread ending;
    {
      std::lock_guard lock(mu);
      ending.swap(orchestrator);
    }
    if (ending.joinable()) ending.join();
  }
};

class SelectingRelayClient final : public datapath::testing::FakeRelayClient {
 public:
  SelectingRelayClient(std::shared_ptr<datapath::testing::PathState> state,
                       std::shared_ptr<RelaySelection> selection)
      : FakeRelayClient(std::move(state)), selection_(std::move(selection)) {}
  base::Error Close() override {
    selection_->JoinOrchestrator();
    return FakeRelayClient::Close();
  }

 private:
  std::shared_ptr<RelaySelection> selection_;
};

// A direct connection that leaves its socket set when it closes, as the real one does.
class LeavingDirect final : public datapath::testing::FakeDirect {
 public:
  LeavingDirect(std::string serial, std::weak_ptr<ice::Sock> sock)
      : FakeDirect(std::move(serial)), sock_(std::move(sock)) {}
  base::Error Close() override {
    if (std::shared_ptr<ice::Sock> sock = sock_.lock()) {
      if (std::shared_ptr<ice::Conn> self = self_.lock()) sock->RemovePeerConn(self);
    }
    return FakeDirect::Close();
  }
  std::weak_ptr<ice::Conn> self_;

 private:
  const std::weak_ptr<ice::Sock> sock_;
};

class WgComponentTest : public component::testing::ComponentTest {
 protected:
  void SetUp() override {
    component::testing::ComponentTest::SetUp();
    if (IsSkipped()) return;
    Register(*context_);
    context_->connectivity.Fill(connectivity_);
  }

  void TearDown() override {
    if (!component_) return;
    component_->StopAsync();
    component_->CleanupAsync();
  }

  void Register(runshared::Context& context) {
    runshared::RegistrationState reg;
    reg.product.vendor_id = "corva";
    reg.product.product_id = "ob-test";
    reg.product.model = "m1";
    reg.product.role = "node";
    reg.organization = {"org-1", "Org One"};
    cryptography::KeyBytes admin{};
    admin.fill(7);
    reg.admin_key = cryptography::Key(admin);
    reg.default_up = false;
    const base::Json json = reg;
    runshared::testing::WriteWholeFile(context.paths.state_dir + "/reg.json", json.dump());
    ASSERT_TRUE(context.registration().LoadState());
  }

  Options MakeOptions() {
    Options options;
    options.clock = clock_;
    options.new_transport = [this](transport::IdentityConfig identity, bool relay_only) {
      datapath::TransportOptions transport_options;
      transport_options.new_relay_client = [this](datapath::RelayClientConfig config)
          -> base::Result<std::shared_ptr<datapath::RelayClient>> {
        {
          std::lock_guard lock(selection_->mu);
          selection_->on_selected = config.on_selected_servers_changed;
        }
        return std::shared_ptr<datapath::RelayClient>(
            std::make_shared<SelectingRelayClient>(paths_.state, selection_));
      };
      transport_options.sock.port_free = [](std::uint16_t) { return true; };
      transport_options.sock.new_conn =
          [](const ice::DialConfig& c,
             ice::Sock& sock) -> base::Result<std::shared_ptr<ice::Conn>> {
        auto direct = std::make_shared<LeavingDirect>(c.auth.peer_serial, sock.weak_from_this());
        direct->self_ = direct;
        return std::shared_ptr<ice::Conn>(direct);
      };
      transport_ =
          datapath::Transport::New(std::move(identity), relay_only, std::move(transport_options));
      return transport_;
    };
    options.new_interface = [this](const runshared::Context&,
                                   std::shared_ptr<datapath::Transport> transport)
        -> base::Result<std::shared_ptr<Interface>> {
      if (interface_error_) return interface_error_;
      return std::make_shared<Interface>(engine_.Parts(std::move(transport)));
    };
    options.new_stack = [](int mtu, logging::Logger log) { return platstack::New(mtu, log); };
    options.new_signaling = [this](const std::string&, std::shared_ptr<datapath::Transport>,
                                   std::shared_ptr<platstack::Stack>) {
      return std::make_shared<datapath::Signaling>(signaling_);
    };
    return options;
  }

  void Make() {
    component_ = NewComponent(context_, MakeOptions());
    ASSERT_FALSE(component_->SetupAsync());
  }

  // The policy wants these peers, and routes prefixes through the peer of each entry.
  void Want(const std::vector<std::string>& serials,
            const std::map<std::string, std::vector<std::string>>& routes = {}) {
    connectivity::ResolvedPolicySnapshot snapshot;
    snapshot.local_node_id = std::string(kOwnSerial);
    for (const std::string& serial : serials) {
      connectivity::ResolvedPeer peer;
      peer.node_id = serial;
      peer.requirement.permanent_route = true;
      snapshot.peers.push_back(peer);
    }
    for (const auto& [serial, prefixes] : routes) {
      connectivity::ResolvedPolicyRoute route;
      route.src_node_id = std::string(kOwnSerial);
      route.dst_node_id = serial;
      for (const std::string& p : prefixes) route.dst_prefixes.push_back(base::MustParsePrefix(p));
      route.intent.permanent_route = true;
      route.policy_validity = std::string(connectivity::kPolicyValidityValid);
      route.operational_state = std::string(connectivity::kRouteOperationalStateReady);
      snapshot.routes.push_back(route);
    }
    connectivity_->Set(std::move(snapshot));
    if (component_) ComponentTestPeer::Settle(*component_);
  }

  static cryptography::Key KeyOf(std::uint8_t b) { return testing::KeyOf(b); }

  // A controller peer whose key is signed for signed_for (its own serial when empty).
  msg::TunnelPeer Peer(const std::string& serial, std::uint8_t key, std::uint64_t keepalive = 3,
                       std::vector<std::string> allowed = {"100.64.0.2/32"},
                       const std::string& signed_for = "") {
    msg::TunnelPeer peer;
    peer.serial = serial;
    peer.name = "peer " + serial;
    peer.public_key = KeyOf(key);
    // Signatures are made once: each signing gives other bytes, and records compare whole.
    const std::string signer = signed_for.empty() ? serial : signed_for;
    auto [it, fresh] = signatures_.try_emplace(signer + "/" + std::to_string(key));
    if (fresh) {
      const cryptography::OrganizationCipher cipher("org-1", signer,
                                                    *context_->registration().AdminKey());
      it->second = *cipher.SignWireGuardPublicKey(peer.public_key);
    }
    peer.public_key_signature = it->second;
    peer.allowed_ips = std::move(allowed);
    peer.persistent_keepalive = keepalive;
    return peer;
  }

  void Update(const msg::Request& request) {
    auto done = std::make_shared<Completion>(1);
    component_->UpdateAsync(std::make_shared<const msg::Request>(request), done);
    done->Wait();
  }
  void UpdatePeers(std::vector<msg::TunnelPeer> peers) {
    msg::Request request;
    request.tunnel_peers = msg::TunnelPeers(peers.begin(), peers.end());
    Update(request);
  }
  msg::Report Report() {
    auto report = std::make_shared<ReportCollection>();
    auto done = std::make_shared<Completion>(1);
    component_->GetReportAsync(report, done);
    done->Wait();
    return report->document;
  }
  msg::Status Status() {
    auto status = std::make_shared<StatusCollection>();
    auto done = std::make_shared<Completion>(1);
    component_->GetStatusAsync(status, done);
    done->Wait();
    return status->document;
  }
  std::vector<std::string> ReportedSerials() {
    std::vector<std::string> serials;
    for (const msg::TunnelPeer& p : Report().tunnel_peers.value_or(msg::TunnelPeers{})) {
      serials.push_back(p.serial);
    }
    return serials;
  }
  runshared::TunnelSnapshot Tunnel() const { return context_->tunnel.Get()->GetTunnelSnapshot(); }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<runshared::testing::FakeConnectivity> connectivity_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<RecordingSignaling> signaling_ = std::make_shared<RecordingSignaling>();
  std::shared_ptr<RelaySelection> selection_ = std::make_shared<RelaySelection>();
  datapath::testing::FakePaths paths_;
  testing::EngineRecorder engine_;
  base::Error interface_error_;
  std::shared_ptr<Component> component_;
  std::shared_ptr<datapath::Transport> transport_;
  std::map<std::string, cryptography::Signature> signatures_;
};

TEST_F(WgComponentTest, ARestartBeforeTheControllerSentAnythingKeepsTheKey) {
  Make();
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_EQ(Tunnel().state, "waitingForAddress");
  EXPECT_EQ(Tunnel().interface_name, "corva-test");
  EXPECT_EQ(lines_.Matching("Generating private key").size(), 1u);
  const msg::Report first = Report();
  ASSERT_TRUE(first.tunnel_interface.has_value());
  EXPECT_TRUE(first.tunnel_interface->public_key.Valid());
  EXPECT_TRUE(first.tunnel_interface->public_key_signature.has_value());
  component_->StopAsync();
  EXPECT_EQ(Tunnel().state, "down");
  component_->CleanupAsync();

  // The saved file holds the key, no address, no STUN servers and no relay topology.
  const std::string file = StateDir() + "/wg.json";
  base::Result<base::Json> saved = base::Parse(runshared::testing::ReadWholeFile(file));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["interface"]["address"], "");
  saved->erase("relay");
  runshared::testing::WriteWholeFile(file, saved->dump());

  Make();
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_TRUE(lines_.Matching("Generating private key").empty());
  EXPECT_EQ(Report().tunnel_interface->public_key, first.tunnel_interface->public_key);
  // The file never reaches the log, although it holds the key.
  const std::string private_key = (*saved)["interface"]["privateKey"];
  EXPECT_TRUE(lines_.Matching(private_key).empty());
}

TEST_F(WgComponentTest, PeersNeedTheControllersSignatureAndThePolicysRequirement) {
  Make();
  Want({"a", "b", "c", "d", "e"}, {{"a", {"192.168.5.0/24"}}});
  ASSERT_FALSE(component_->StartAsync());
  msg::TunnelPeer zero_key = Peer("e", 5);
  zero_key.public_key = cryptography::Key();
  (void)lines_.Take();
  UpdatePeers({Peer("a", 1, 0, {"10.1.0.2/32", "10.9.0.0/16"}), Peer("b", 2, 25), Peer("c", 3, 2),
               Peer("d", 4, 3, {"100.64.0.4/32"}, "someone-else"), zero_key, Peer("f", 6)});
  // d's signature is for another serial; e has no key; f is not wanted by the policy.
  EXPECT_EQ(ReportedSerials(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lines_.Matching("Tunnel peer peer d has no/invalid public-key signature").size(), 1u);
  EXPECT_TRUE(lines_.Matching("peer e").empty());
  // The first allowed address, then the policy's prefixes.
  EXPECT_EQ(engine_.LastAllowedIPs(KeyOf(1)),
            (std::vector<std::string>{"10.1.0.2/32", "192.168.5.0/24"}));
  EXPECT_EQ(engine_.LastKeepalive(KeyOf(1)), 3);
  EXPECT_EQ(engine_.LastKeepalive(KeyOf(2)), 3);
  EXPECT_EQ(engine_.LastKeepalive(KeyOf(3)), 2);
  // The report keeps the controller's records.
  EXPECT_EQ(Report().tunnel_peers->at(1).persistent_keepalive, 25u);

  // The same update again changes nothing in the engine.
  const std::size_t transactions = engine_.configs.size();
  UpdatePeers({Peer("a", 1, 0, {"10.1.0.2/32", "10.9.0.0/16"}), Peer("b", 2, 25), Peer("c", 3, 2)});
  EXPECT_EQ(engine_.configs.size(), transactions);

  // A policy that no longer wants b removes it.
  Want({"a", "c"}, {{"a", {"192.168.5.0/24"}}});
  EXPECT_EQ(ReportedSerials(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(WgComponentTest, SkipSignatureCheckKeepsAPeerWithABadSignature) {
  system::SystemCfg cfg;
  cfg.skip_signature_check = true;
  auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg,
                                       runshared::testing::PathsIn(dir_.path()));
  ASSERT_TRUE(context.ok());
  context_ = *context;
  Register(*context_);
  context_->connectivity.Fill(connectivity_);
  Make();
  Want({"d"});
  ASSERT_FALSE(component_->StartAsync());
  (void)lines_.Take();
  UpdatePeers({Peer("d", 4, 3, {"100.64.0.4/32"}, "someone-else")});
  EXPECT_EQ(ReportedSerials(), (std::vector<std::string>{"d"}));
  EXPECT_EQ(lines_.Matching("ignoring due to --skip-signature-check").size(), 1u);
}

TEST_F(WgComponentTest, APeerThatFailedIsNotReportedAndTheNextUpdateConfiguresIt) {
  Make();
  Want({"a", "b", "c"});
  ASSERT_FALSE(component_->StartAsync());
  UpdatePeers({Peer("a", 1)});
  ASSERT_EQ(ReportedSerials(), (std::vector<std::string>{"a"}));

  engine_.fail_peers = base::Error::New("engine says no");
  UpdatePeers({Peer("a", 1), Peer("b", 2)});
  EXPECT_EQ(ReportedSerials(), (std::vector<std::string>{"a"}));
  // With another change in the same update (a new peer c), the failed peer stays out as well.
  engine_.FailKey(KeyOf(2));
  UpdatePeers({Peer("a", 1), Peer("b", 2), Peer("c", 3)});
  EXPECT_EQ(ReportedSerials(), (std::vector<std::string>{"a", "c"}));

  engine_.fail_peers = {};
  UpdatePeers({Peer("a", 1), Peer("b", 2)});
  EXPECT_EQ(ReportedSerials(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(WgComponentTest, StatusGivesBitsPerSecondSinceThePreviousStatus) {
  Make();
  Want({"a"});
  ASSERT_FALSE(component_->StartAsync());
  UpdatePeers({Peer("a", 1)});
  auto counters = [this](std::int64_t rx, std::int64_t tx) {
    std::lock_guard lock(engine_.mu);
    engine_.device.peers.clear();
    ::cv::wireguard::wgtypes::Peer peer;
    const cryptography::Key key = KeyOf(1);
    std::copy(key.Bytes().begin(), key.Bytes().end(), peer.public_key.bytes().begin());
    peer.receive_bytes = rx;
    peer.transmit_bytes = tx;
    engine_.device.peers.push_back(peer);
  };
  counters(5000, 7000);
  msg::Status status = Status();
  ASSERT_TRUE(status.tunnel_peers.has_value());
  ASSERT_EQ(status.tunnel_peers->size(), 1u);
  EXPECT_EQ(status.tunnel_peers->at(0).throughput.rx_bps, 0u);  // the first status after start
  EXPECT_FALSE(status.tunnel_peers->at(0).is_link_up);

  counters(5000 + 1'000'000, 7000);
  clock_->Advance(std::chrono::seconds(2));
  status = Status();
  EXPECT_EQ(status.tunnel_peers->at(0).throughput.rx_bps, 4'000'000u);
  EXPECT_EQ(status.tunnel_peers->at(0).throughput.tx_bps, 0u);
  EXPECT_EQ(status.os->net_wg_throughput.rx_bps, 4'000'000u);

  // The peer was configured again in between: its counter starts from 0.
  counters(250'000, 7000);
  clock_->Advance(std::chrono::seconds(2));
  status = Status();
  EXPECT_EQ(status.tunnel_peers->at(0).throughput.rx_bps, 1'000'000u);
  EXPECT_EQ(signaling_->Take().back(), "down a");
}

TEST(ThroughputTest, BitsPerSecondOfACounter) {
  struct Case {
    std::string name;
    std::uint64_t previous;
    std::uint64_t current;
    base::Duration interval;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"a million bytes in 2 s", 0, 1'000'000, std::chrono::seconds(2), 4'000'000},
      {"a lower counter counts from 0", 900, 100, std::chrono::seconds(1), 800},
      {"no time passed", 0, 100, base::Duration::zero(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThroughputBps(c.previous, c.current, c.interval), c.want);
  }
}

TEST(InterfaceFilterTest, SkipsVirtualAdaptersAndTheTunnelButUsesWlan) {
  struct Case {
    std::string name;
    bool used;
  };
  const std::vector<Case> cases = {
      {"wlan0", true},  {"eth0", true}, {"docker0", false}, {"tun0", false},
      {"utun3", false}, {"wg0", false}, {"corva1", false},  {"lab-tunnel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Component::UseInterfaceForICE(c.name, "lab-tunnel"), c.used);
  }
}

TEST_F(WgComponentTest, ARelaySelectionDuringStopDoesNotHoldItUp) {
  Make();
  ASSERT_FALSE(component_->StartAsync());
  msg::Request request;
  request.relay.emplace();
  msg::RelayServer server;
  server.hostname = "relay-a";
  server.ipv4 = "198.51.100.1";
  request.relay->topology.regions = std::vector<msg::RelayRegion>{
      {"r1", "p", "R1", std::vector<msg::RelayZone>{{"z1", "Z1", std::vector{server}}}}};
  Update(request);
  selection_->Select("relay-a");
  ComponentTestPeer::Settle(*component_);
  ASSERT_TRUE(Report().relay->selected_servers.has_value());
  EXPECT_EQ(Report().relay->selected_servers->at(0).ipv4, "198.51.100.1");

  // The loop is busy; behind its current work waits a Stop. The relay client's orchestrator
  // changes the selection meanwhile; the Stop then closes the relay client, which waits for the
  // orchestrator.
  std::mutex busy_mu;
  bool busy = true;
  std::condition_variable released;
  ComponentTestPeer::Run(*component_, [&] {
    std::unique_lock lock(busy_mu);
    released.wait(lock, [&] { return !busy; });
  });
  auto stopped = std::make_shared<Completion>(1);
  ComponentTestPeer::Run(*component_, [this, stopped] {
    component_->Stop();
    stopped->Done();
  });
  (void)signaling_->Take();
  selection_->SelectOnOrchestrator("relay-late");
  signaling_->Await("restart");  // the orchestrator is inside the callback
  {
    std::lock_guard lock(busy_mu);
    busy = false;
  }
  released.notify_all();
  stopped->Wait();  // the Stop returns
  EXPECT_EQ(Tunnel().state, "down");
  selection_->JoinOrchestrator();
  ComponentTestPeer::Settle(*component_);
  component_->StopAsync();
  ASSERT_FALSE(component_->StartAsync());
  // The selection that came during the stop was dropped.
  EXPECT_EQ(Report().relay->selected_servers->at(0).hostname, "relay-a");
}

TEST_F(WgComponentTest, ARecoveredRelayPathRestartsNegotiationsOnTheRecoveryOnly) {
  Make();
  ASSERT_FALSE(component_->StartAsync());
  (void)signaling_->Take();
  transport_->HandleSelectedRelayPathAvailabilityChanged(false);
  EXPECT_TRUE(signaling_->Take().empty());
  transport_->HandleSelectedRelayPathAvailabilityChanged(true);
  EXPECT_EQ(signaling_->Take(), std::vector<std::string>{"restart"});
}

TEST_F(WgComponentTest, RelayAndSTUNUpdatesApplyOnceAndSkipServersWithoutHostname) {
  Make();
  ASSERT_FALSE(component_->StartAsync());
  msg::Request request;
  request.tunnel_interface.emplace();
  request.tunnel_interface->stun_server_urls = std::vector<std::string>{"stun://stun.lab:3478"};
  request.relay.emplace();
  msg::RelayServer named;
  named.hostname = "relay-a";
  request.relay->topology.regions = std::vector<msg::RelayRegion>{
      {"r1", "p", "R1",
       std::vector<msg::RelayZone>{{"z1", "Z1", std::vector{named, msg::RelayServer{}}}}}};
  (void)signaling_->Take();
  (void)lines_.Take();
  Update(request);
  EXPECT_EQ(lines_.Matching("Invalid relay server: empty relay server hostname").size(), 1u);
  EXPECT_EQ(signaling_->Take(), (std::vector<std::string>{"restart", "restart"}));
  // The same request again changes nothing.
  Update(request);
  EXPECT_TRUE(signaling_->Take().empty());
  EXPECT_EQ(Report().tunnel_interface->stun_server_urls,
            std::vector<std::string>{"stun://stun.lab:3478"});
  EXPECT_EQ(ImportStunServers({"stun://stun.lab:3478", "stun:plain:3478"}),
            (std::vector<std::string>{"stun:stun.lab:3478", "stun:plain:3478"}));
}

TEST_F(WgComponentTest, AFailedStartStaysFailedThroughTheStop) {
  interface_error_ = base::Error::New("no adapter");
  Make();
  base::Error err = component_->StartAsync();
  EXPECT_NE(err.Message().find("error creating tunnel interface: no adapter"), std::string::npos);
  EXPECT_EQ(Tunnel().state, "failed");
  EXPECT_EQ(Tunnel().last_error, "error creating tunnel interface: no adapter");
  EXPECT_EQ(context_->tunnel_stack.Get(), nullptr);
  EXPECT_EQ(connectivity_->Subscribers(), 0u);
  component_->StopAsync();
  EXPECT_EQ(Tunnel().state, "failed");
}

TEST_F(WgComponentTest, AnAddressFromTheControllerBringsTheTunnelUp) {
  Make();
  ASSERT_FALSE(component_->StartAsync());
  msg::Request request;
  request.tunnel_interface.emplace();
  request.tunnel_interface->address = "100.64.0.7/10";
  Update(request);
  EXPECT_EQ(Tunnel().state, "up");
  EXPECT_EQ(Tunnel().address.String(), "100.64.0.7/10");
  EXPECT_EQ(engine_.addresses, (std::vector<std::string>{"100.64.0.7/10"}));
  const std::vector<std::string> calls = signaling_->Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "rebind 100.64.0.7"), calls.end());
  const msg::Report report = Report();
  EXPECT_EQ(report.tunnel_interface->address, "100.64.0.7/10");
  EXPECT_TRUE(report.tunnel_interface->address_signature.has_value());
}

}  // namespace
}  // namespace cv::component::wireguard
