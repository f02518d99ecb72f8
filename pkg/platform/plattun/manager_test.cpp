#include "pkg/platform/plattun/manager.h"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/platform/plattun/packet_processing_device.h"
#include "pkg/platform/plattun/registry.h"
#include "tests/lab/netns.h"

namespace cv::plattun {
namespace {

using testing::CallLog;
using testing::FakeEndpoint;
using testing::MemoryDevice;
using testing::ScriptedProcessor;
using testing::WriteBatch;

constexpr char kName[] = "cvwg0";

TEST(ManagerTest, ANameTheHostAlreadyUsesIsRefused) {
  NativeManager manager(nullptr);
  auto tunnel = manager.CreateTunnel("lo", 1420, logging::NoLogger());
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().Message(), "network interface 'lo' already exists");
}

TEST(ManagerTest, OpenUAPIErrors) {
  struct Case {
    const char* name;
    UAPIListenFunc listen;
    std::string want;
  } cases[] = {
      {"listen fails",
       [](std::string_view name) -> base::Result<std::shared_ptr<UAPIListener>> {
         return base::Errorf("socket {} is taken", name);
       },
       "error listening on UAPI: socket cvwg0 is taken"},
      {"no listener", [](std::string_view) { return std::shared_ptr<UAPIListener>(); },
       "error listening on UAPI"},
      {"no listen function", nullptr, "error listening on UAPI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeManager manager(c.listen);
    auto listener = manager.OpenUAPI(logging::NoLogger(), kName);
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().Message(), c.want);
  }
}

// Real tunnels in a network namespace of their own; needs root and /dev/net/tun.
class ManagerTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = lab::Netns::Create("plattun");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(ns).value();
  }

  base::Result<std::shared_ptr<TunnelDevice>> Create() {
    base::Result<std::shared_ptr<TunnelDevice>> tunnel = base::Error::New("not run");
    EXPECT_FALSE(
        ns_->Run([&] { tunnel = manager_.CreateTunnel(kName, 1400, logging::NoLogger()); }));
    return tunnel;
  }

  unsigned IndexInNamespace() {
    unsigned index = 0;
    EXPECT_FALSE(ns_->Run([&] { index = if_nametoindex(kName); }));
    return index;
  }

  NativeManager manager_{nullptr};
  std::unique_ptr<lab::Netns> ns_;
};

TEST_F(ManagerTunnelTest, WithoutParticipantsTheNativeDeviceComesBackUnwrapped) {
  auto tunnel = Create();
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
  EXPECT_NE(dynamic_cast<NativeTunnelDevice*>(tunnel->get()), nullptr);
  EXPECT_NE(dynamic_cast<wireguard::tun::NonBlockingReader*>(tunnel->get()), nullptr);
  auto* provider = dynamic_cast<LUIDProvider*>(tunnel->get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->LUID(), IndexInNamespace());
  EXPECT_EQ((*tunnel)->Name().value(), kName);
  EXPECT_EQ((*tunnel)->MTU().value(), 1400);

  // A second tunnel of the same name is refused before the driver is asked.
  auto again = Create();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "network interface 'cvwg0' already exists");
  EXPECT_FALSE((*tunnel)->Close());
  EXPECT_EQ(IndexInNamespace(), 0u);
}

TEST_F(ManagerTunnelTest, RegisteredProcessorsWrapTheDeviceAndKeepItsLUID) {
  CallLog log;
  auto processor = std::make_shared<ScriptedProcessor>("fw", log);
  ProcessorRegistration registration = RegisterProcessor(processor, 100);
  auto tunnel = Create();
  registration.Unregister();
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
  EXPECT_EQ(dynamic_cast<NativeTunnelDevice*>(tunnel->get()), nullptr);
  // The engine reads the adapter without waiting through the wrapper, too.
  EXPECT_NE(dynamic_cast<wireguard::tun::NonBlockingReader*>(tunnel->get()), nullptr);
  auto* provider = dynamic_cast<LUIDProvider*>(tunnel->get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->LUID(), IndexInNamespace());

  // An IPv4 header the host takes (and drops: nothing listens), after the processor saw it.
  WriteBatch batch({{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1}}, 16);
  EXPECT_EQ((*tunnel)->Write(batch.bufs, 16).count, 1u);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"fw:inbound"});
  EXPECT_FALSE((*tunnel)->Close());
}

TEST_F(ManagerTunnelTest, AFailedWrappingLeavesNoAdapterBehind) {
  CallLog log;
  auto endpoint = std::make_shared<FakeEndpoint>("stack", log);
  // The endpoint already belongs to another tunnel device.
  auto other =
      WrapTunnelDeviceWithLocalPacketEndpoints(std::make_shared<MemoryDevice>(), {}, {endpoint});
  ASSERT_TRUE(other.ok());
  LocalPacketEndpointRegistration registration = RegisterLocalPacketEndpoint(endpoint);
  auto tunnel = Create();
  registration.Unregister();
  ASSERT_FALSE(tunnel.ok());
  EXPECT_TRUE(tunnel.error().Is(ErrAlreadyAttached));
  EXPECT_EQ(IndexInNamespace(), 0u);
  EXPECT_FALSE((*other)->Close());
}

}  // namespace
}  // namespace cv::plattun
