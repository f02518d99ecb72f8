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

}  // namespace
}  // namespace cv::transport
