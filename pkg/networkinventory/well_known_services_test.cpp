#include "pkg/networkinventory/well_known_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::networkinventory {
namespace {

TEST(WellKnownServicesTest, Lookup) {
  struct Case {
    std::string protocol;
    std::uint16_t port;
    std::string name;
    std::string scheme;
  };
  const std::vector<Case> cases = {
      {" TCP ", 443, "HTTPS", "https"},
      {"tcp", 22, "SSH", "ssh"},
      {"tcp", 102, "ISO-TSAP", ""},
      {"tcp", 8086, "HTTP", "http"},
      {"tcp", 44818, "EtherNet/IP", ""},
      {"tcp", 27017, "MongoDB", "mongodb"},
      {"udp", 443, "", ""},
      {"tcp", 444, "", ""},
      {"", 80, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + "/" + std::to_string(c.port));
    EXPECT_EQ(WellKnownServiceName(c.protocol, c.port), c.name);
    EXPECT_EQ(WellKnownServiceURIScheme(c.protocol, c.port), c.scheme);
  }
}

}  // namespace
}  // namespace cv::networkinventory
