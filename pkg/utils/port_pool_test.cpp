#include "pkg/utils/port_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace cv::utils {
namespace {

TEST(PortPoolTest, EmptyRangesGiveEmptyPools) {
  struct Case {
    std::string name;
    std::uint16_t start;
    std::uint16_t end;
  };
  const Case cases[] = {
      {"zero start", 0, 10},
      {"zero end", 10, 0},
      {"end before start", 10, 5},
      {"both zero", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortPool pool = NewPortPool(c.start, c.end);
    EXPECT_EQ(pool.Get(), 0);
  }
}

TEST(PortPoolTest, TakesFromFrontAndGivesBackAtBack) {
  PortPool pool = NewPortPool(30000, 30999);
  ASSERT_EQ(pool.Get(), 30000);
  pool.Put(30000);
  std::vector<std::uint16_t> rest;
  for (std::uint16_t port = pool.Get(); port != 0; port = pool.Get()) rest.push_back(port);
  ASSERT_EQ(rest.size(), 1000u);
  EXPECT_EQ(rest.front(), 30001);
  EXPECT_EQ(rest[998], 30999);
  EXPECT_EQ(rest.back(), 30000);
}

TEST(PortPoolTest, SinglePortAndTopOfRange) {
  PortPool pool = NewPortPool(65534, 65535);
  EXPECT_EQ(pool.Get(), 65534);
  EXPECT_EQ(pool.Get(), 65535);
  EXPECT_EQ(pool.Get(), 0);
}

TEST(PortPoolTest, ConcurrentUseKeepsEveryPort) {
  PortPool pool = NewPortPool(1000, 1063);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 500; ++i) {
        if (const std::uint16_t port = pool.Get(); port != 0) pool.Put(port);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port = pool.Get(); port != 0; port = pool.Get()) ports.push_back(port);
  std::sort(ports.begin(), ports.end());
  ASSERT_EQ(ports.size(), 64u);
  for (std::size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(ports[i], 1000 + i);
}

}  // namespace
}  // namespace cv::utils
