#include "base/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace cv::base {
namespace {

TEST(ThreadNameTest, NamesTheCallingThreadOnlyAndKeepsTheKernelsLength) {
  struct Case {
    const char* name;
    std::string given;
    std::string want;
  };
  const Case cases[] = {
      {"short", "dns-udp", "dns-udp"},
      {"exactly the limit", "wg-encrypt-1234", "wg-encrypt-1234"},
      {"longer than the limit", "component-networkinventory", "component-netwo"},
  };
  const std::string caller = ThreadName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    std::thread([&] {
      SetThreadName(c.given);
      seen = ThreadName();
    }).join();
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(ThreadName(), caller);
  }
}

}  // namespace
}  // namespace cv::base
