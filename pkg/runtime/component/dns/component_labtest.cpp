// The DNS component behind a real TUN device in a network namespace whose kernel plays the host:
// the host's address 100.64.0.7/10 is on the adapter, the in-tunnel stack holds 100.100.0.53 and
// serves the component's listeners. kdig, dig and dnspython ask from inside the namespace. The
// host DNS manager is the real resolv.conf applier on the namespace's own file,
// /etc/netns/<ns>/resolv.conf, which `ip netns exec` shows the tools as /etc/resolv.conf; the
// machine's /etc/resolv.conf is never touched.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/json.h"
#include "base/manual_clock.h"
#include "logging/stream.h"
#include "pkg/platform/platdns/resolv_conf.h"
#include "pkg/platform/platdns/resolv_conf_applier.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/platform/plattun/manager.h"
#include "pkg/platform/plattun/packet_processing_device.h"
#include "pkg/runtime/component/dns/component.h"
#include "pkg/runtime/component/dns/component_fakes_testing.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/inventory_mirror.h"
#include "pkg/runtime/component/dns/inventory_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "tests/lab/netns.h"

namespace cv::component::dns {
namespace {

constexpr int kMTU = 1280;
constexpr char kHostResolvConf[] =
    "# the namespace's own resolver file\nnameserver 192.0.2.1\nsearch lab.example\n"
    "options ndots:2\n";
constexpr char kRegistered[] = "DNS service address registered: 100.100.0.53:53";
constexpr char kRemoved[] = "DNS service address removed: 100.100.0.53:53";

std::string ProbeScript() {
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / "lab_probe.py").string();
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The log records of the test, awaited one message at a time.
class LogWaiter {
 public:
  LogWaiter() {
    std::tie(records_, cancel_) =
        logging::SubscribeWithOptions(base::Background(), 8192, logging::kDebugLevel, {});
  }
  ~LogWaiter() { cancel_(); }

  // The messages up to and including the first that contains text; empty when none came before
  // the guard (a hung service).
  std::vector<std::string> Until(const std::string& text) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    std::vector<std::string> seen;
    for (;;) {
      base::Result<logging::Record> r = records_->Recv(ctx);
      if (!r.ok()) break;
      seen.push_back(r->message);
      if (r->message.find(text) != std::string::npos) return seen;
    }
    cancel();
    return {};
  }

 private:
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
};

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

class DNSLabTest : public component::testing::ComponentTest {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ComponentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_resolv_conf_ = ReadFile("/etc/resolv.conf");
    // lwIP's thread and the executor start outside the namespace, so no thread of the process
    // stays in it after the test.
    base::Result<std::shared_ptr<platstack::Stack>> stack = platstack::New(kMTU);
    ASSERT_TRUE(stack.ok());
    stack_ = *stack;
    ASSERT_FALSE(stack_->SetLocalPrefixes(
        {base::MustParsePrefix("100.100.0.53/32"), base::MustParsePrefix("100.64.0.7/32")}));
    base::Executor::Get();
    base::Result<std::unique_ptr<lab::Netns>> ns = lab::Netns::Create("dns");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);

    netns_etc_created_ = !std::filesystem::exists("/etc/netns");
    netns_dir_ = "/etc/netns/" + ns_->name();
    std::filesystem::create_directories(netns_dir_);
    resolv_conf_ = netns_dir_ + "/resolv.conf";
    std::ofstream(resolv_conf_, std::ios::binary) << kHostResolvConf;

    base::Error ran = ns_->Run([&] {
      auto native = plattun::NewNativeTunnelDevice("cvt0", kMTU, {});
      ASSERT_TRUE(native.ok()) << native.error().Message();
      auto device = plattun::WrapTunnelDeviceWithLocalPacketEndpoints(*native, {}, {stack_});
      ASSERT_TRUE(device.ok()) << device.error().Message();
      device_ = *device;
      ASSERT_FALSE(
          ns_->IpBatch({"link set lo up", "addr add 100.64.0.7/10 dev cvt0", "link set cvt0 up"}));
      engine_ = std::thread([this] { DiscardEngineBound(); });
    });
    ASSERT_FALSE(ran) << ran.Message();
    ASSERT_FALSE(HasFatalFailure());

    context_->tunnel.Fill(tunnel_);
    context_->connectivity.Fill(connectivity_);
    context_->tunnel_stack.Fill(stack_);
    Dependencies deps;
    deps.dns_manager =
        platdns::NewManagerLinux({resolv_conf_, (dir_.path() / "resolv.conf.backup").string()});
    deps.stages =
        std::make_shared<testing::RecordingStages>(std::make_shared<testing::StageLog>(), answers_);
    deps.relay = std::make_shared<testing::ScriptedRelay>();
    deps.server.udp_workers = 2;
    Prepare(deps);
    component_ = NewComponentWith(context_, std::move(deps));
    ASSERT_FALSE(component_->SetupAsync());
    ASSERT_FALSE(component_->StartAsync());
    auto request = std::make_shared<msg::Request>();
    request->tunnel_interface.emplace();
    request->tunnel_interface->address = "100.64.0.7/10";
    auto done = std::make_shared<Completion>(1);
    component_->UpdateAsync(request, done);
    done->Wait();
    ASSERT_TRUE(component_->server()->DNSProxyReadySnapshot());
  }

  void TearDown() override {
    if (component_) {
      component_->StopAsync();
      component_->CleanupAsync();
      component_.reset();
    }
    if (device_) device_->Close().IgnoreError();
    if (engine_.joinable()) engine_.join();
    if (stack_) stack_->Close().IgnoreError();
    if (!netns_dir_.empty()) {
      std::error_code ignored;  // a parallel run may still use /etc/netns
      std::filesystem::remove_all(netns_dir_, ignored);
      if (netns_etc_created_) std::filesystem::remove("/etc/netns", ignored);
    }
    ns_.reset();
    if (!IsSkipped()) {
      EXPECT_EQ(ReadFile("/etc/resolv.conf"), host_resolv_conf_) << "the host's file changed";
    }
  }

  // Changes what the component is made with and the context it starts in.
  virtual void Prepare(Dependencies&) {}

  // The engine's place: packets for peers are read and dropped; the device hands the host's
  // packets for the stack's addresses to the stack while it is read.
  void DiscardEngineBound() {
    const std::size_t batch = static_cast<std::size_t>(std::max(1, device_->BatchSize()));
    std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(batch);
    while (!device_->Read(bufs, sizes, 0).error) {
    }
  }

  // A program run inside the namespace, with the namespace's resolv.conf as /etc/resolv.conf.
  std::string Exec(std::vector<std::string> argv) {
    base::Result<std::string> out = ns_->Exec(std::move(argv));
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : std::string();
  }
  base::Json Probe(const std::string& name) {
    const std::string out = Exec({"/usr/bin/python3", ProbeScript(), name});
    base::Json j = base::Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "python3-dnspython missing? (scripts/setup.sh): " << out;
    return j;
  }
  std::string Kdig(std::vector<std::string> args) {
    std::vector<std::string> argv = {"kdig", "@100.100.0.53", "+retry=0", "+timeout=20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv);
  }

  // Sets the tunnel and waits for the host-entry line it leads to.
  std::vector<std::string> TunnelAndAwait(const std::string& state, const std::string& prefix,
                                          const std::string& line) {
    tunnel_->Set(state, prefix);
    std::vector<std::string> seen = log_.Until(line);
    EXPECT_FALSE(seen.empty()) << "no \"" << line << "\" after " << state << " " << prefix;
    return seen;
  }

  LogWaiter log_;
  std::optional<std::string> host_resolv_conf_;
  std::unique_ptr<lab::Netns> ns_;
  bool netns_etc_created_ = false;
  std::string netns_dir_;
  std::string resolv_conf_;
  std::shared_ptr<platstack::Stack> stack_;
  std::shared_ptr<plattun::TunnelDevice> device_;
  std::thread engine_;
  std::shared_ptr<testing::FakeTunnel> tunnel_ = std::make_shared<testing::FakeTunnel>();
  std::shared_ptr<runshared::testing::FakeConnectivity> connectivity_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<testing::StageAnswers> answers_ = std::make_shared<testing::StageAnswers>();
  std::shared_ptr<Component> component_;
};

TEST_F(DNSLabTest, KdigGetsServfailWithItsIdOverUdpAndTcp) {
  for (const char* transport : {"+notcp", "+tcp"}) {
    const std::string out = Kdig({transport, "nobody.example.", "A"});
    // kdig takes only a reply with its query's ID.
    EXPECT_THAT(out, ::testing::HasSubstr("status: SERVFAIL")) << transport << "\n" << out;
    EXPECT_THAT(out, ::testing::HasSubstr("From 100.100.0.53@53")) << transport << "\n" << out;
  }
}

TEST_F(DNSLabTest, DatagramsAndStreamsTheServiceRefusesOrSkips) {
  // The response bit and garbage get nothing; opcode 3 and two questions get FORMERR.
  const base::Json datagrams = Probe("datagrams");
  EXPECT_EQ(datagrams.value("replies", base::Json()).dump(), "[[2,1],[3,1],[4,2]]");

  // A zero length is skipped; the query after it is answered.
  const base::Json zero = Probe("zero-length");
  EXPECT_EQ(zero.value("id", -1), 0x77);
  EXPECT_EQ(zero.value("rcode", -1), 2);
}

TEST_F(DNSLabTest, The257thConnectionIsClosedWithTheWarning) {
  const base::Json limit = Probe("tcp-limit");
  EXPECT_EQ(limit.value("extra", ""), "closed");
  EXPECT_TRUE(limit.value("held_served", false));
  const std::string warning = "DNS TCP connection limit reached; dropping connection from " +
                              std::string("100.64.0.7:") +
                              std::to_string(limit.value("extra_port", 0));
  EXPECT_FALSE(log_.Until(warning).empty()) << warning;
}

TEST_F(DNSLabTest, LargeAnswerIsTruncatedOverUdpAndWholeOverTcp) {
  {
    std::lock_guard lock(answers_->mu);
    answers_->simple["big.example."] = "192.0.2.1";
    answers_->copies = 200;  // about 3,200 bytes
  }
  const base::Json udp = Probe("truncated");
  EXPECT_EQ(udp.value("id", -1), 0x99);
  EXPECT_TRUE(udp.value("tc", false));
  EXPECT_EQ(udp.value("answers", -1), 0);
  EXPECT_LE(udp.value("size", 100000), 512);

  const std::string tcp = Kdig({"+tcp", "+noedns", "big.example.", "A"});
  EXPECT_THAT(tcp, ::testing::HasSubstr("status: NOERROR")) << tcp;
  EXPECT_THAT(tcp, ::testing::HasSubstr("ANSWER: 200")) << tcp;
  EXPECT_THAT(tcp, ::testing::Not(::testing::HasSubstr(" tc"))) << tcp;
}

TEST_F(DNSLabTest, HostEntryOnTheNamespaceResolvConf) {
  // Up with the service address in the prefix: the entry is added once, and dig, reading the
  // namespace's file, asks the service.
  std::vector<std::string> seen = TunnelAndAwait("up", "100.64.0.7/10", kRegistered);
  const std::optional<std::string> applied = ReadFile(resolv_conf_);
  ASSERT_TRUE(applied && platdns::IsGeneratedResolvConf(*applied)) << applied.value_or("(none)");
  EXPECT_EQ(platdns::ResolvConfNameservers(*applied).at(0), kServiceAddr.Addr());
  const std::string dig = Exec({"dig", "+tries=1", "+time=20", "someone.example."});
  EXPECT_THAT(dig, ::testing::HasSubstr("status: SERVFAIL")) << dig;
  EXPECT_THAT(dig, ::testing::HasSubstr("SERVER: 100.100.0.53#53")) << dig;

  // Up again: nothing added; a prefix without the service address defers and withdraws it.
  tunnel_->Set("up", "100.64.0.7/10");
  seen = TunnelAndAwait(
      "up", "10.20.0.5/16",
      "DNS system resolver deferred: tunnel prefix 10.20.0.5/16 does not contain service "
      "address 100.100.0.53:53");
  EXPECT_EQ(CountContaining(seen, kRegistered), 0u);
  EXPECT_FALSE(log_.Until(kRemoved).empty());
  EXPECT_EQ(ReadFile(resolv_conf_), kHostResolvConf);

  // Each way out of "up" puts the file back byte for byte.
  struct Ending {
    const char* name;
    std::function<void()> end;
    bool restart;  // start again for the next row
  };
  const std::vector<Ending> endings = {
      {"down", [&] { tunnel_->Set("down", ""); }, false},
      {"stop", [&] { component_->StopAsync(); }, true},
      {"closed subscription", [&] { tunnel_->subs.CloseAll(); }, false},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    TunnelAndAwait("up", "100.64.0.7/10", kRegistered);
    ASSERT_TRUE(platdns::IsGeneratedResolvConf(ReadFile(resolv_conf_).value_or("")));
    ending.end();
    EXPECT_FALSE(log_.Until(kRemoved).empty());
    EXPECT_EQ(ReadFile(resolv_conf_), kHostResolvConf);
    if (ending.restart) {
      ASSERT_FALSE(component_->StartAsync());
    }
  }
}

// The lab's stages with the real inventory mirror, on a manual clock: a miss waits for the
// running refresh until that refresh ends, however long it hangs.
class MirrorLabStages final : public ResolverStages {
 public:
  MirrorLabStages(std::shared_ptr<ResolverStages> base, std::shared_ptr<base::ManualClock> clock)
      : base_(std::move(base)), clock_(std::move(clock)) {}
  std::shared_ptr<DNSRecordStore> NewRecordStore() override { return base_->NewRecordStore(); }
  std::shared_ptr<DNSResponseCache> NewResponseCache(std::size_t capacity) override {
    return base_->NewResponseCache(capacity);
  }
  std::shared_ptr<NameserverStore> NewSimpleNameserverStore() override {
    return base_->NewSimpleNameserverStore();
  }
  std::shared_ptr<NameserverStore> NewAdaptiveNameserverStore(
      std::string name, std::size_t learned_names, NameserverExchange exchange) override {
    return base_->NewAdaptiveNameserverStore(std::move(name), learned_names, std::move(exchange));
  }
  std::shared_ptr<NetworkInventoryResolver> NewNetworkInventoryResolver() override {
    return NetworkInventoryMirror::New({clock_, {}});
  }
  NameserverExchange PlainExchange() override { return base_->PlainExchange(); }

 private:
  const std::shared_ptr<ResolverStages> base_;
  const std::shared_ptr<base::ManualClock> clock_;
};

// The network "lan" (lan.example) behind relay-1, whose inventory the fake service holds until
// the test releases it; node-b is a node record, www.example.com. a name of the host's resolvers.
class DNSInventoryLabTest : public DNSLabTest {
 protected:
  void Prepare(Dependencies& deps) override {
    deps.stages = std::make_shared<MirrorLabStages>(deps.stages, clock_);
    service_->Hold();
    service_->SetScript([](const networkinventory::Query& q) {
      return base::Result<networkinventory::Page>(testing::InventoryPage(
          q, "lan", "lan.example", {testing::InventoryDevice("192.168.1.20", {"printer"})}));
    });
    context_->network_inventory.Fill(service_);
    connectivity_->Set(testing::InventorySnapshot(
        7, {testing::InventoryRoute("lan", "lan.example", "relay-1", "t-lan")}));
    std::lock_guard lock(answers_->mu);
    answers_->records["node-b.corva.example."] = "100.64.0.9";
    answers_->simple["www.example.com."] = "192.0.2.80";
  }
  void TearDown() override {
    service_->Release();
    DNSLabTest::TearDown();
  }
  std::string Dig(const std::string& name) {
    return Exec({"dig", "@100.100.0.53", "+tries=1", "+time=20", name});
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<testing::FakeInventoryService> service_ =
      std::make_shared<testing::FakeInventoryService>();
};

TEST_F(DNSInventoryLabTest, DeviceNamesAnsweredAndOtherNamesForwarded) {
  service_->Release();
  const std::string printer = Dig("printer.lan.example");
  EXPECT_THAT(printer, ::testing::HasSubstr("status: NOERROR")) << printer;
  EXPECT_THAT(printer, ::testing::HasSubstr("flags: qr aa rd ra;")) << printer;
  EXPECT_THAT(printer, ::testing::HasSubstr("printer.lan.example.\t60\tIN\tA\t192.168.1.20"))
      << printer;
  const std::string outside = Dig("www.example.com");
  EXPECT_THAT(outside, ::testing::HasSubstr("status: NOERROR")) << outside;
  EXPECT_THAT(outside, ::testing::HasSubstr("IN\tA\t192.0.2.80")) << outside;
  EXPECT_EQ(service_->Calls(), 1);
}

TEST_F(DNSInventoryLabTest, MissesWhileARefreshHangsLeaveNodeNamesAnswered) {
  service_->WaitForHeld(1);
  std::vector<std::string> argv = {"/usr/bin/python3", ProbeScript(), "burst"};
  for (int i = 0; i < 16; ++i) argv.push_back(fmt::format("miss{}.lan.example.", i));
  EXPECT_THAT(Exec(argv), ::testing::HasSubstr("\"sent\": 16"));
  // One of the two workers waits on the hanging refresh; the other judges the rest at once.
  const std::string node = Dig("node-b.corva.example");
  EXPECT_THAT(node, ::testing::HasSubstr("status: NOERROR")) << node;
  EXPECT_THAT(node, ::testing::HasSubstr("IN\tA\t100.64.0.9")) << node;
  const std::string miss = Dig("late.lan.example");
  EXPECT_THAT(miss, ::testing::HasSubstr("status: SERVFAIL")) << miss;
  EXPECT_EQ(service_->Calls(), 1);
}

}  // namespace
}  // namespace cv::component::dns
