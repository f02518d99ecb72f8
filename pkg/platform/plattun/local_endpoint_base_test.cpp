#include "pkg/platform/plattun/local_endpoint_base.h"

#include <gtest/gtest.h>

#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/platform/plattun/tunnel_device.h"

namespace cv::plattun {
namespace {

using testing::Bytes;
using testing::CallLog;
using testing::FakeEndpoint;

class RecordingInjector final : public PacketInjector {
 public:
  explicit RecordingInjector(std::string name, CallLog& log) : name_(std::move(name)), log_(log) {}
  base::Error InjectTunnelPacket(Direction direction, std::span<const std::uint8_t>) override {
    log_.Add(name_ + ":" + std::string(direction));
    return {};
  }

 private:
  const std::string name_;
  CallLog& log_;
};

TEST(LocalEndpointBaseTest, InjectionFollowsTheAttachment) {
  CallLog log;
  FakeEndpoint endpoint("stack", log);
  const Bytes packet{1};
  EXPECT_TRUE(endpoint.InjectTunnelPacket(kDirectionInbound, packet).Is(ErrNotAttached));
  EXPECT_EQ(endpoint.InjectTunnelPacket(kDirectionInbound, packet).Message(),
            "local endpoint is not attached to a tunnel");

  EXPECT_FALSE(endpoint.AttachLocalPacketInjector(std::make_shared<RecordingInjector>("one", log)));
  EXPECT_FALSE(endpoint.InjectTunnelPacket(kDirectionOutbound, packet));

  // A second attachment is refused and changes nothing.
  base::Error twice =
      endpoint.AttachLocalPacketInjector(std::make_shared<RecordingInjector>("two", log));
  EXPECT_TRUE(twice.Is(ErrAlreadyAttached));
  EXPECT_EQ(twice.Message(), "plattun: local endpoint is already attached to a tunnel");
  EXPECT_FALSE(endpoint.InjectTunnelPacket(kDirectionInbound, packet));

  endpoint.DetachLocalPacketInjector();
  EXPECT_TRUE(endpoint.InjectTunnelPacket(kDirectionInbound, packet).Is(ErrClosed));

  EXPECT_FALSE(
      endpoint.AttachLocalPacketInjector(std::make_shared<RecordingInjector>("three", log)));
  EXPECT_FALSE(endpoint.InjectTunnelPacket(kDirectionInbound, packet));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"one:outbound", "one:inbound", "three:inbound"}));
}

}  // namespace
}  // namespace cv::plattun
