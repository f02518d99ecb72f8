#include "pkg/ice/sock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/executor.h"
#include "pkg/ice/candidate_srflx.h"
#include "pkg/ice/candidate_testing.h"
#include "pkg/stun/attributes.h"
#include "pkg/transport/errors.h"

namespace cv::ice {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalCandidate;
constexpr std::uint16_t kPort = 51820;

platnet::Interface Itf(std::string name, std::vector<std::string_view> prefixes) {
  platnet::Interface itf;
  itf.name = std::move(name);
  itf.is_up = true;
  itf.is_running = true;
  for (auto p : prefixes) itf.addresses.push_back(base::MustParsePrefix(p));
  return itf;
}

platnet::Snapshot Snap(std::vector<platnet::Interface> interfaces) {
  platnet::Snapshot s;
  s.interfaces = std::move(interfaces);
  return s;
}

// Snapshots the test sets; subscriptions get only what the test publishes.
class FakeManager : public platnet::Manager {
 public:
  explicit FakeManager(platnet::Snapshot s) : snapshot_(std::move(s)) {}
  void Publish(platnet::Snapshot s) {
    std::lock_guard lock(mu_);
    snapshot_ = s;
    for (const auto& q : queues_) q->TrySend(s);
  }
  std::shared_ptr<platnet::Dialer> Dialer() override { return nullptr; }
  base::Result<platnet::RouteDecision> RouteTo(const base::Context&,
                                               const platnet::RouteTarget&) override {
    return base::Error::New("no route");
  }
  platnet::RouteResults RouteToMultiple(const base::Context&,
                                        const std::vector<base::Addr>&) override {
    return {};
  }
  platnet::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  base::Error Start(const base::Context&) override { return {}; }
  void Stop() override {}
  std::pair<base::ChanPtr<platnet::Snapshot>, platnet::StopFunc> Subscribe(const base::Context&,
                                                                           int capacity) override {
    std::lock_guard lock(mu_);
    auto q = base::MakeChan<platnet::Snapshot>(static_cast<std::size_t>(capacity));
    queues_.push_back(q);
    return {q, [q] { q->Close(); }};
  }
  base::Result<platnet::StopFunc> WatchRoute(const base::Context&, const platnet::RouteTarget&,
                                             platnet::RouteChangeCallback) override {
    return base::Error::New("not supported");
  }
  base::Result<std::vector<platnet::StopFunc>> WatchRouteMultiple(
      const base::Context&, const std::vector<base::Addr>&,
      std::vector<platnet::RouteChangeCallback>) override {
    return base::Error::New("not supported");
  }

 private:
  std::mutex mu_;
  platnet::Snapshot snapshot_;
  std::vector<base::ChanPtr<platnet::Snapshot>> queues_;
};

// One line per event, "add <candidate>" or "remove <candidate>", and per close.
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RecordingConn : public Conn {
 public:
  RecordingConn(std::string serial, Journal& journal)
      : serial_(std::move(serial)), journal_(journal) {}
  const std::string& PeerSerial() const override { return serial_; }
  void PostEvent(ConnEvent event) override {
    if (on_post) on_post();
    journal_.Add(fmt::format("{} {} {}", serial_,
                             event.type == ConnEventType::kAddLocalCandidate ? "add" : "remove",
                             event.candidate->String()));
  }
  base::Error Close() override {
    journal_.Add(serial_ + " closed");
    return close_error;
  }
  transport::ActivePathInfo ActivePathInfo() const override { return {}; }
  std::pair<bool, CandidateType> GetStatus() const override { return {false, 0}; }
  void Start(const AuthConfig&) override {}
  void Stop() override {}
  void AddRemoteCandidate(std::shared_ptr<Candidate>) override {}
  void UpdateName(const std::string&) override {}
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>>) override {
    return {0, {}};
  }

  std::function<void()> on_post;
  base::Error close_error;

 private:
  std::string serial_;
  Journal& journal_;
};

DialConfig PeerDial(const std::string& serial);

class SockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SockOptions options;
    options.port_free = [this](std::uint16_t) { return port_free_; };
    options.new_host = [this](CandidateLocalHost::Options o) -> base::Result<CandidateLocalPtr> {
      if (refuse_ == o.address.String()) return base::Error::New("refused");
      auto host =
          FakeLocalCandidate::Make(kCandidateTypeHost, o.address.String(), {}, o.interface_name);
      host->on_close = [this, text = host->String()] { journal_.Add("close " + text); };
      if (with_companion_) with_companion_(host, o);
      hosts_[o.address.String()] = host;
      observers_[o.address.String()] = o.observer;
      return CandidateLocalPtr(host);
    };
    options.new_conn = [this](const DialConfig& c, Sock&) -> base::Result<std::shared_ptr<Conn>> {
      if (during_dial_) during_dial_();
      auto conn = std::make_shared<RecordingConn>(c.auth.peer_serial, journal_);
      conns_.push_back(conn);
      return std::shared_ptr<Conn>(conn);
    };
    sock_ = Sock::New("node-1", std::nullopt, std::move(options));
  }
  void TearDown() override {
    if (sock_->IsOpen()) {
      EXPECT_FALSE(sock_->Close());
    }
  }

  SockListenConfig Config(std::shared_ptr<platnet::Manager> manager) {
    SockListenConfig config;
    config.port = kPort;
    config.tunnel_mtu = 1280;
    config.networking = std::move(manager);
    config.stun_server_urls = {"stun:192.0.2.1:3478"};
    config.local_candidate_delta = [this](Sock&, const std::vector<LocalCandidateDelta>& ds) {
      std::vector<std::string> lines;
      for (const auto& d : ds) {
        lines.push_back(fmt::format("{}{} {}", d.type == kLocalCandidateAdded ? "+" : "-", d.id,
                                    d.candidate->String()));
      }
      if (on_delta_) on_delta_(lines);
      std::lock_guard lock(deltas_mu_);
      deltas_.push_back(std::move(lines));
      deltas_cv_.notify_all();
    };
    return config;
  }
  void Listen(const platnet::Snapshot& snapshot) {
    manager_ = std::make_shared<FakeManager>(snapshot);
    ASSERT_FALSE(sock_->Listen(Config(manager_)));
  }
  std::vector<std::vector<std::string>> TakeDeltas() {
    std::lock_guard lock(deltas_mu_);
    return std::exchange(deltas_, {});
  }
  std::shared_ptr<RecordingConn> Dial(const std::string& serial) {
    auto conn = sock_->Dial(PeerDial(serial));
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? std::static_pointer_cast<RecordingConn>(*conn) : nullptr;
  }
  // The host's companion becomes bound at `endpoint`; the host lists it from here on.
  static void ListCompanion(const std::shared_ptr<FakeLocalCandidate>& host,
                            std::string_view endpoint) {
    auto srflx =
        FakeLocalCandidate::Make(kCandidateTypeServerReflexive, host->Endpoint().String(), host);
    srflx->SetEndpoint(base::MustParseAddrPort(endpoint));
    std::lock_guard lock(host->mu);
    host->companion = srflx;
  }
  // The companion's report of its binding reaches the set.
  void ReportCompanion(const std::string& host) {
    auto h = hosts_.at(host);
    CandidateLocalPtr srflx;
    {
      std::lock_guard lock(h->mu);
      srflx = h->companion;
    }
    observers_.at(host)(h, srflx, nullptr);
  }
  void BindCompanion(const std::string& host, std::string_view endpoint) {
    ListCompanion(hosts_.at(host), endpoint);
    ReportCompanion(host);
  }

  bool port_free_ = true;
  std::string refuse_;
  std::function<void()> during_dial_;
  // Gives each new host a companion; set before the set opens.
  std::function<void(const std::shared_ptr<FakeLocalCandidate>& host,
                     const CandidateLocalHost::Options& options)>
      with_companion_;
  // Sees each delta report on the thread that delivers it; set before the set opens.
  std::function<void(const std::vector<std::string>& lines)> on_delta_;
  Journal journal_;
  std::map<std::string, std::shared_ptr<FakeLocalCandidate>> hosts_;
  std::map<std::string, CandidateLocalObserverFn> observers_;
  std::vector<std::shared_ptr<RecordingConn>> conns_;
  std::shared_ptr<FakeManager> manager_;
  std::shared_ptr<Sock> sock_;
  std::mutex deltas_mu_;
  std::condition_variable deltas_cv_;
  std::vector<std::vector<std::string>> deltas_;
};

using Lines = std::vector<std::string>;

DialConfig PeerDial(const std::string& serial) {
  DialConfig config;
  config.auth.peer_serial = serial;
  return config;
}

TEST(SupportedIPTest, Table) {
  struct Case {
    std::string_view addr;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", false}, {"127.8.9.1", false},   {"::1", false},
      {"192.0.2.1", true},  {"169.254.10.5", true}, {"::ffff:192.0.2.1", true},
      {"::", false},        {"::192.0.2.1", false}, {"fe80::1", false},
      {"febf::1", false},   {"ff02::1", false},     {"2001:db8::5", true},
      {"fd00::1", true},    {"ff05::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSupportedIP(base::MustParseAddr(c.addr)), c.ok) << c.addr;
  EXPECT_FALSE(IsSupportedIP(base::Addr()));
}

TEST_F(SockTest, ListenOpensOneSocketPerUsableAddress) {
  auto lo = Itf("lo", {"127.0.0.1/8"});
  lo.is_loopback = true;
  auto down = Itf("eth2", {"192.0.2.9/24"});
  down.is_running = false;
  auto virt = Itf("docker0", {"172.17.0.1/16"});
  virt.is_virtual = true;
  Listen(Snap({Itf("eth0", {"169.254.10.5/16", "fe80::1/64", "2001:db8::5/64"}), lo, down, virt,
               Itf("eth1", {"10.0.0.2/24", "10.0.0.2/24"})}));
  EXPECT_EQ(TakeDeltas(),
            (std::vector<Lines>{{"+1 host 169.254.10.5:51820", "+2 host [2001:db8::5]:51820",
                                 "+3 host 10.0.0.2:51820"}}));
  Lines snapshot;
  for (const auto& d : sock_->GetLocalCandidateDeltasSnapshot()) {
    snapshot.push_back(fmt::format("+{} {}", d.id, d.candidate->String()));
  }
  EXPECT_EQ(snapshot, (Lines{"+1 host 169.254.10.5:51820", "+2 host [2001:db8::5]:51820",
                             "+3 host 10.0.0.2:51820"}));
  EXPECT_EQ(hosts_.at("10.0.0.2:51820")->opened, 1);
  EXPECT_EQ(hosts_.at("10.0.0.2:51820")->InterfaceName(), "eth1");

  ASSERT_FALSE(sock_->SetSTUNServerURLs({"stun:192.0.2.7:3478"}));
  EXPECT_EQ(hosts_.at("10.0.0.2:51820")->stun_server_urls, Lines{"stun:192.0.2.7:3478"});

  // Changes only on interfaces that are not used: nothing to report.
  auto lo2 = Itf("lo", {"127.0.0.1/8", "127.0.0.2/8"});
  lo2.is_loopback = true;
  sock_->UpdateLocalHostCandidatesFromSnapshot(
      Snap({Itf("eth0", {"169.254.10.5/16", "fe80::1/64", "2001:db8::5/64"}), lo2,
            Itf("eth1", {"10.0.0.2/24"})}));
  EXPECT_TRUE(TakeDeltas().empty());
  EXPECT_EQ(sock_->GetLocalCandidates().size(), 3u);
}

TEST_F(SockTest, FiltersChooseInterfacesAndAddresses) {
  auto config = Config(std::make_shared<FakeManager>(
      Snap({Itf("eth1", {"10.0.0.2/24", "10.0.1.2/24"}), Itf("veth12", {"10.0.9.2/24"})})));
  config.interface_filter = [](const std::string& name) { return !name.starts_with("veth"); };
  config.address_filter = [](const base::Addr& a) { return a.String() != "10.0.1.2"; };
  ASSERT_FALSE(sock_->Listen(config));
  EXPECT_EQ(TakeDeltas(), (std::vector<Lines>{{"+1 host 10.0.0.2:51820"}}));
}

TEST_F(SockTest, RemovedAddressWithdrawsHostAndCompanionBeforeClosing) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  auto conn = Dial("peer-a");
  BindCompanion("10.0.0.2:51820", "198.51.100.7:40001");
  EXPECT_EQ(TakeDeltas(),
            (std::vector<Lines>{{"+1 host 10.0.0.2:51820"}, {"+2 srflx 198.51.100.7:40001"}}));
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a add host 10.0.0.2:51820", "peer-a add srflx 198.51.100.7:40001"}));

  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth0", {})}));
  EXPECT_EQ(TakeDeltas(),
            (std::vector<Lines>{{"-1 host 10.0.0.2:51820", "-2 srflx 198.51.100.7:40001"}}));
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a remove host 10.0.0.2:51820", "peer-a remove srflx 198.51.100.7:40001",
                   "close host 10.0.0.2:51820"}));
  EXPECT_TRUE(sock_->GetLocalCandidates().empty());

  // The address comes back: a new socket and a new identifier.
  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  EXPECT_EQ(TakeDeltas(), (std::vector<Lines>{{"+3 host 10.0.0.2:51820"}}));
}

TEST_F(SockTest, CompanionOnTheHostAddressIsWithdrawnWithItsHost) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  auto conn = Dial("peer-a");
  // Announced, but the host does not list it.
  BindCompanion("10.0.0.2:51820", "10.0.0.2:51820");
  EXPECT_EQ(sock_->GetLocalCandidates().size(), 1u);
  EXPECT_EQ(sock_->GetLocalCandidateDeltasSnapshot().size(), 1u);
  TakeDeltas();
  journal_.Take();

  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({}));
  EXPECT_EQ(TakeDeltas(),
            (std::vector<Lines>{{"-1 host 10.0.0.2:51820", "-2 srflx 10.0.0.2:51820"}}));
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a remove host 10.0.0.2:51820", "peer-a remove srflx 10.0.0.2:51820",
                   "close host 10.0.0.2:51820"}));
}

TEST_F(SockTest, CompanionReportsAfterItsHostIsGoneAreIgnored) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({}));
  TakeDeltas();
  BindCompanion("10.0.0.2:51820", "198.51.100.7:40001");
  EXPECT_TRUE(TakeDeltas().empty());
  EXPECT_TRUE(sock_->GetLocalCandidates().empty());
}

TEST_F(SockTest, UnboundCompanionIsWithdrawnOnce) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  auto conn = Dial("peer-a");
  BindCompanion("10.0.0.2:51820", "198.51.100.7:40001");
  auto h = hosts_.at("10.0.0.2:51820");
  observers_.at("10.0.0.2:51820")(h, nullptr, h->companion);
  // Without an identifier a second report gives the connections an event but no delta.
  observers_.at("10.0.0.2:51820")(h, nullptr, h->companion);
  EXPECT_EQ(TakeDeltas(), (std::vector<Lines>{{"+1 host 10.0.0.2:51820"},
                                              {"+2 srflx 198.51.100.7:40001"},
                                              {"-2 srflx 198.51.100.7:40001"}}));
  EXPECT_EQ(
      journal_.Take(),
      (Lines{"peer-a add host 10.0.0.2:51820", "peer-a add srflx 198.51.100.7:40001",
             "peer-a remove srflx 198.51.100.7:40001", "peer-a remove srflx 198.51.100.7:40001"}));
}

// A host lists its companion as soon as the companion is bound, a moment before the
// companion's report reaches the set; the set announces it once, and gives a connection only
// the candidates it has announced.
TEST_F(SockTest, CompanionListedBeforeItsReportIsAnnouncedOnce) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  TakeDeltas();

  // A connection dialled in between learns of the companion from its report.
  ListCompanion(hosts_.at("10.0.0.2:51820"), "198.51.100.7:40001");
  auto conn = Dial("peer-a");
  ReportCompanion("10.0.0.2:51820");
  EXPECT_EQ(TakeDeltas(), (std::vector<Lines>{{"+2 srflx 198.51.100.7:40001"}}));
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a add host 10.0.0.2:51820", "peer-a add srflx 198.51.100.7:40001"}));

  // A host opened with its companion already listed announces both; the report that follows
  // adds nothing.
  with_companion_ = [](const std::shared_ptr<FakeLocalCandidate>& host,
                       const CandidateLocalHost::Options&) {
    ListCompanion(host, "198.51.100.8:40002");
  };
  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth0", {"10.0.0.2/24", "10.0.0.3/24"})}));
  ReportCompanion("10.0.0.3:51820");
  EXPECT_EQ(TakeDeltas(),
            (std::vector<Lines>{{"+3 host 10.0.0.3:51820", "+4 srflx 198.51.100.8:40002"}}));
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a add host 10.0.0.3:51820", "peer-a add srflx 198.51.100.8:40002"}));

  // A companion that lost its binding is still listed but withdrawn: a new connection is not
  // given it, and learns of it when it is bound again.
  auto h = hosts_.at("10.0.0.2:51820");
  observers_.at("10.0.0.2:51820")(h, nullptr, h->companion);
  journal_.Take();
  auto later = Dial("peer-b");
  ReportCompanion("10.0.0.2:51820");
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-b add host 10.0.0.2:51820", "peer-b add host 10.0.0.3:51820",
                   "peer-b add srflx 198.51.100.8:40002", "peer-a add srflx 198.51.100.7:40001",
                   "peer-b add srflx 198.51.100.7:40001"}));
}

TEST_F(SockTest, CallbacksAndEventsRunWithoutTheLock) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  // The delta callback may read the set: it runs after the lock is released.
  std::vector<std::size_t> seen;
  auto config_cb = [this, &seen](Sock& sock, const std::vector<LocalCandidateDelta>&) {
    seen.push_back(sock.GetLocalCandidateDeltasSnapshot().size());
  };
  ASSERT_FALSE(sock_->Close());
  auto config = Config(manager_);
  config.local_candidate_delta = config_cb;
  ASSERT_FALSE(sock_->Listen(config));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1}));

  // A connection whose queue is full holds up the thread that posts, not the set.
  auto conn = Dial("peer-a");
  std::mutex mu;
  std::condition_variable cv;
  bool posting = false;
  bool release = false;
  conn->on_post = [&] {
    std::unique_lock lock(mu);
    posting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread updater([this] {
    sock_->UpdateLocalHostCandidatesFromSnapshot(
        Snap({Itf("eth0", {"10.0.0.2/24", "10.0.0.3/24"})}));
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return posting; });
  }
  EXPECT_EQ(sock_->GetLocalCandidates().size(), 2u);
  EXPECT_NE(sock_->GetConn("peer-a"), nullptr);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  updater.join();
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
}

TEST_F(SockTest, DialGivesEachPeerOneConnectionWithTheCurrentCandidates) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24", "2001:db8::5/64"})}));
  auto conn = Dial("peer-a");
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a add host 10.0.0.2:51820", "peer-a add host [2001:db8::5]:51820"}));
  EXPECT_EQ(sock_->GetConn("peer-a"), conn);
  EXPECT_EQ(sock_->GetConn("peer-b"), nullptr);
  auto again = sock_->Dial(PeerDial("peer-a"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(transport::ErrAlreadyExists));

  // Another dial for the same peer wins while this one makes its connection.
  during_dial_ = [this] {
    during_dial_ = nullptr;
    Dial("peer-b");
  };
  auto raced = sock_->Dial(PeerDial("peer-b"));
  ASSERT_FALSE(raced.ok());
  EXPECT_TRUE(raced.error().Is(transport::ErrAlreadyExists));
  EXPECT_EQ(journal_.Take(), (Lines{"peer-b add host 10.0.0.2:51820",
                                    "peer-b add host [2001:db8::5]:51820", "peer-b closed"}));
  EXPECT_EQ(sock_->GetConn("peer-b"), conns_[1]);

  // The set closes meanwhile.
  during_dial_ = [this] {
    during_dial_ = nullptr;
    EXPECT_FALSE(sock_->Close());
  };
  auto closed = sock_->Dial(PeerDial("peer-c"));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(transport::ErrNotOpen));
  const Lines lines = journal_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "peer-c closed");
}

TEST_F(SockTest, StaleConnectionDoesNotRemoveItsSuccessor) {
  Listen(Snap({}));
  auto old_conn = Dial("peer-a");
  ASSERT_FALSE(sock_->Close());
  ASSERT_FALSE(sock_->Listen(Config(manager_)));
  auto new_conn = Dial("peer-a");
  sock_->RemovePeerConn(old_conn);
  EXPECT_EQ(sock_->GetConn("peer-a"), new_conn);
  sock_->RemovePeerConn(new_conn);
  EXPECT_EQ(sock_->GetConn("peer-a"), nullptr);
}

TEST_F(SockTest, OpenAndCloseRules) {
  // The port test comes first.
  port_free_ = false;
  EXPECT_TRUE(sock_->Listen(Config(nullptr)).Is(transport::ErrPortInUse));
  EXPECT_FALSE(sock_->IsOpen());
  port_free_ = true;
  EXPECT_TRUE(sock_->Close().Is(transport::ErrNotOpen));
  EXPECT_TRUE(sock_->SetSTUNServerURLs({}).Is(transport::ErrNotOpen));
  EXPECT_FALSE(sock_->Dial(PeerDial("p")).ok());

  // Without a manager: open, no host candidates, dialling works.
  ASSERT_FALSE(sock_->Listen(Config(nullptr)));
  EXPECT_TRUE(sock_->Listen(Config(nullptr)).Is(transport::ErrAlreadyOpen));
  port_free_ = false;
  EXPECT_TRUE(sock_->Listen(Config(nullptr)).Is(transport::ErrPortInUse));
  port_free_ = true;
  auto conn = Dial("peer-a");
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_TRUE(sock_->GetLocalCandidateDeltasSnapshot().empty());
  ASSERT_FALSE(sock_->Close());
  EXPECT_EQ(journal_.Take(), Lines{"peer-a closed"});
}

TEST_F(SockTest, CloseClosesConnectionsThenHostsAndRestartsIdentifiers) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24", "10.0.0.3/24"})}));
  auto a = Dial("peer-a");
  a->close_error = base::Error::New("first");
  hosts_.at("10.0.0.2:51820")->close_error = base::Error::New("second");
  TakeDeltas();
  journal_.Take();
  base::Error err = sock_->Close();
  EXPECT_EQ(err.Message(), "first");
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a closed", "close host 10.0.0.2:51820", "close host 10.0.0.3:51820"}));
  EXPECT_TRUE(TakeDeltas().empty());  // closing reports nothing
  EXPECT_TRUE(sock_->GetLocalCandidateDeltasSnapshot().empty());

  // A snapshot after the close changes nothing; a new open counts from 1 again.
  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth0", {"10.0.0.4/24"})}));
  EXPECT_FALSE(sock_->IsOpen());
  ASSERT_FALSE(sock_->Listen(Config(manager_)));
  EXPECT_EQ(TakeDeltas(),
            (std::vector<Lines>{{"+1 host 10.0.0.2:51820", "+2 host 10.0.0.3:51820"}}));
}

TEST_F(SockTest, SocketThatCannotBeMadeIsTriedAgain) {
  refuse_ = "10.0.0.3:51820";
  Listen(Snap({Itf("eth0", {"10.0.0.2/24", "10.0.0.3/24"})}));
  EXPECT_EQ(TakeDeltas(), (std::vector<Lines>{{"+1 host 10.0.0.2:51820"}}));
  refuse_.clear();
  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth0", {"10.0.0.2/24", "10.0.0.3/24"})}));
  EXPECT_EQ(TakeDeltas(), (std::vector<Lines>{{"+2 host 10.0.0.3:51820"}}));
}

TEST_F(SockTest, AddressMovingToAnotherInterfaceKeepsItsSocket) {
  Listen(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  TakeDeltas();
  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth1", {"10.0.0.2/24"})}));
  EXPECT_TRUE(TakeDeltas().empty());
  EXPECT_EQ(hosts_.at("10.0.0.2:51820")->closed, 0);
}

// Whether every executor thread takes a task at the same time: none of them is stuck.
bool EveryExecutorThreadIsFree() {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
  };
  const std::size_t threads = base::Executor::Get().ThreadCount();
  auto meeting = std::make_shared<Meeting>();
  for (std::size_t i = 0; i < threads; ++i) {
    base::Executor::Get().Post([meeting, threads] {
      std::unique_lock lock(meeting->mu);
      ++meeting->arrived;
      meeting->cv.notify_all();
      meeting->cv.wait_for(lock, 30s, [&] { return meeting->arrived == threads; });
    });
  }
  std::unique_lock lock(meeting->mu);
  return meeting->cv.wait_for(lock, 30s, [&] { return meeting->arrived == threads; });
}

TEST_F(SockTest, CompanionDeliveringWhenItsHostIsRemovedLeavesTheSetWorking) {
  // A real server-reflexive companion on the executor. Its requests are answered once the set
  // is open, so that it is bound after its host was announced.
  std::mutex mu;
  std::condition_variable cv;
  bool answering = false;
  std::vector<FakeLocalCandidate::SentSTUN> unanswered;
  auto answer = [](const FakeLocalCandidate::SentSTUN& sent) {
    base::Executor::Get().Post([sent] {
      stun::Message m = stun::Message::WithTransactionID(stun::kBindingSuccess, sent.msg.ID());
      ASSERT_FALSE(
          (stun::XorMappedAddress{base::MustParseAddrPort("198.51.100.7:40001")}.AddTo(m)));
      ASSERT_FALSE(m.AddFingerprint());
      sent.receiver(m, sent.to).IgnoreError();  // a late answer is refused, harmlessly
    });
  };
  std::shared_ptr<CandidateLocalSrflx> srflx;
  with_companion_ = [&](const std::shared_ptr<FakeLocalCandidate>& host,
                        const CandidateLocalHost::Options& o) {
    host->on_stun = [&](const FakeLocalCandidate::SentSTUN& sent) {
      std::lock_guard lock(mu);
      if (answering) {
        answer(sent);
      } else {
        unanswered.push_back(sent);
      }
    };
    stun::Timing timing = *o.timing;
    timing.initial_retry_interval = 1ms;
    timing.refresh_interval = 1h;
    srflx =
        CandidateLocalSrflx::New(host, o.stun_server_urls, timing, logging::NoLogger(), o.observer);
    host->companion = srflx;
  };
  // The companion's report is delivered by its own task, which stays in the delta callback
  // until the host has been removed.
  bool reporting = false;
  bool release = false;
  on_delta_ = [&](const Lines& lines) {
    if (lines.front().find("srflx") == std::string::npos || lines.front().front() != '+') return;
    std::unique_lock lock(mu);
    reporting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Listen(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  with_companion_ = nullptr;
  {
    std::unique_lock lock(mu);
    answering = true;
    for (const auto& sent : std::exchange(unanswered, {})) answer(sent);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return reporting; }));
  }
  // Dialled while the report is being delivered.
  auto conn = Dial("peer-a");

  std::thread watcher(
      [this] { sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth0", {})})); });
  while (!sock_->GetLocalCandidates().empty()) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  watcher.join();
  // The watcher closed the host, and with it the companion, once the removal was delivered.
  EXPECT_EQ(srflx->State(), "Closed");
  EXPECT_EQ(TakeDeltas(),
            (std::vector<Lines>{{"+1 host 10.0.0.2:51820"},
                                {"+2 srflx 198.51.100.7:40001"},
                                {"-1 host 10.0.0.2:51820", "-2 srflx 198.51.100.7:40001"}}));
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a add host 10.0.0.2:51820", "peer-a add srflx 198.51.100.7:40001",
                   "peer-a remove host 10.0.0.2:51820", "peer-a remove srflx 198.51.100.7:40001",
                   "close host 10.0.0.2:51820"}));

  // The set goes on delivering and closing.
  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth0", {"10.0.0.3/24"})}));
  sock_->UpdateLocalHostCandidatesFromSnapshot(Snap({Itf("eth0", {})}));
  EXPECT_EQ(TakeDeltas(),
            (std::vector<Lines>{{"+3 host 10.0.0.3:51820"}, {"-3 host 10.0.0.3:51820"}}));
  EXPECT_EQ(journal_.Take(),
            (Lines{"peer-a add host 10.0.0.3:51820", "peer-a remove host 10.0.0.3:51820",
                   "close host 10.0.0.3:51820"}));
  EXPECT_TRUE(EveryExecutorThreadIsFree());
}

TEST_F(SockTest, WatcherFollowsPublishedSnapshots) {
  Listen(Snap({}));
  manager_->Publish(Snap({Itf("eth0", {"10.0.0.2/24"})}));
  std::unique_lock lock(deltas_mu_);
  deltas_cv_.wait(lock, [this] { return !deltas_.empty(); });
  EXPECT_EQ(deltas_, (std::vector<Lines>{{"+1 host 10.0.0.2:51820"}}));
}

}  // namespace
}  // namespace cv::ice
