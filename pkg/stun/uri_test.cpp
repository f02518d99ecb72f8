#include "pkg/stun/uri.h"

#include <gtest/gtest.h>

namespace cv::stun {
namespace {

TEST(URITest, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host_port;
  };
  const Case cases[] = {
      {"stun:stun.example.com", true, "stun.example.com:3478"},
      {"stuns:stun.example.com", true, "stun.example.com:5349"},
      {"stun:192.0.2.1:19302", true, "192.0.2.1:19302"},
      {"stun:[2001:db8::1]", true, "[2001:db8::1]:3478"},
      {"stun:[2001:db8::1]:3479", true, "[2001:db8::1]:3479"},
      {"stun:host:0", true, "host:0"},
      {"turn:stun.example.com", false, ""},
      {"stun", false, ""},
      {"stun:", false, ""},
      {"stun://stun.example.com", false, ""},
      {"stun:stun.example.com?transport=udp", false, ""},
      {"stun:host:", false, ""},
      {"stun:host:65536", false, ""},
      {"stun:host:+1", false, ""},
      {"stun:host:12ab", false, ""},
      {"stun:[2001:db8::1", false, ""},
      {"stun:[192.0.2.1]", false, ""},
      {"stun:[2001:db8::1]x", false, ""},
      {"stun:a b", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = ParseURI(c.text);
    ASSERT_EQ(uri.ok(), c.ok) << (uri.ok() ? "" : uri.error().Message());
    if (c.ok) {
      EXPECT_EQ(uri->HostPort(), c.host_port);
    }
  }
}

}  // namespace
}  // namespace cv::stun
