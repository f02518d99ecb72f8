#include "pkg/transport/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::transport {
namespace {

TEST(TransportTest, ActivePathInfoEqual) {
  struct Case {
    std::string name;
    ActivePathInfo a;
    ActivePathInfo b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same direct", {"direct", "192.0.2.1:51820"}, {"direct", "192.0.2.1:51820"}, true},
      {"none", {"none", ""}, {"none", ""}, true},
      {"relay with and without endpoint", {"relay", ""}, {"relay", "relay1.example"}, false},
      {"kind differs", {"direct", "x"}, {"relay", "x"}, false},
      {"byte for byte", {"relay", "Relay1.example"}, {"relay", "relay1.example"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Equal(c.b), c.want);
    EXPECT_EQ(c.b.Equal(c.a), c.want);
  }
}

TEST(TransportTest, PacketBufferSizeForTunnelMTU) {
  struct Case {
    int mtu;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {0, 2048}, {-5, 2048}, {1280, 2048}, {1420, 2048}, {1500, 2048},
      {2048, 2048}, {2049, 4096}, {9000, 16384}, {65535, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    EXPECT_EQ(PacketBufferSizeForTunnelMTU(c.mtu), c.want);
  }
}

}  // namespace
}  // namespace cv::transport
