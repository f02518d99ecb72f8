#include "pkg/utils/udp_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace cv::utils {
namespace {

// A UDP socket bound for the test's lifetime; port 0 binds an ephemeral port.
class BoundSocket {
 public:
  BoundSocket(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
      length = sizeof(*sin6);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
      length = sizeof(*sin);
    }
    fd_ = socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (v6) {
      const int v6only = 1;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      Close();
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~BoundSocket() { Close(); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The first of a few candidate ranges of n ports that are all free now, from a base at or after
// from (within 4,000). They lie below the kernel's default ephemeral range (32768 up), where tests
// running alongside bind port 0; CTest runs this file's tests side by side too, so each test
// starts from a base of its own.
std::optional<std::uint16_t> FreeRange(int n, int from) {
  for (int base = from; base < from + 4000; base += 257) {
    bool all_free = true;
    for (int i = 0; i < n && all_free; ++i) {
      all_free = IsUDPPortFree(static_cast<std::uint16_t>(base + i));
    }
    if (all_free) return static_cast<std::uint16_t>(base);
  }
  return std::nullopt;
}

TEST(IsUDPPortFreeTest, PortHeldOnAnyLocalAddressIsTaken) {
  for (const std::string address : {"0.0.0.0", "127.0.0.1", "::", "::1"}) {
    SCOPED_TRACE(address);
    BoundSocket held(address, 0);
    if (!held.ok()) {
      ASSERT_NE(address.find(':'), std::string::npos) << "IPv4 bind failed";
      continue;  // no IPv6 on this host
    }
    EXPECT_FALSE(IsUDPPortFree(held.port()));
    held.Close();
    EXPECT_TRUE(IsUDPPortFree(held.port()));
  }
}

TEST(GetFreeUDPPortHashTest, HashOfKeyPicksThePort) {
  // BLAKE2s-256("abc") starts with 0x50 0x8c: 20620 mod 40000 above 20000.
  if (!IsUDPPortFree(40620) || !IsUDPPortFree(40621)) GTEST_SKIP() << "port 40620 is in use";
  base::Result<std::uint16_t> port = GetFreeUDPPortHash("abc", 20000, 59999);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  EXPECT_EQ(*port, 40620);

  BoundSocket held("0.0.0.0", 40620);
  ASSERT_TRUE(held.ok());
  port = GetFreeUDPPortHash("abc", 20000, 59999);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  EXPECT_EQ(*port, 40621);
}

TEST(GetFreeUDPPortHashTest, SameKeySamePortAndNextFreeWhenTaken) {
  const std::optional<std::uint16_t> min = FreeRange(3, 23000);
  if (!min) GTEST_SKIP() << "no free port range";
  const std::uint16_t max = *min + 2;

  // Keys until one hashes to the top of the range, so taking it must wrap around to min.
  bool wrapped = false;
  for (int i = 0; i < 60 && !wrapped; ++i) {
    const std::string key = "node-" + std::to_string(i);
    SCOPED_TRACE(key);
    base::Result<std::uint16_t> first = GetFreeUDPPortHash(key, *min, max);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ASSERT_GE(*first, *min);
    ASSERT_LE(*first, max);
    base::Result<std::uint16_t> again = GetFreeUDPPortHash(key, *min, max);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);

    BoundSocket held("127.0.0.1", *first);
    ASSERT_TRUE(held.ok());
    base::Result<std::uint16_t> next = GetFreeUDPPortHash(key, *min, max);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    if (*first == max) {
      EXPECT_EQ(*next, *min);
      BoundSocket also_held("0.0.0.0", *min);
      ASSERT_TRUE(also_held.ok());
      next = GetFreeUDPPortHash(key, *min, max);
      ASSERT_TRUE(next.ok());
      EXPECT_EQ(*next, *min + 1);
      wrapped = true;
    } else {
      EXPECT_EQ(*next, *first + 1);
    }
  }
  EXPECT_TRUE(wrapped);
}

TEST(GetFreeUDPPortHashTest, Failures) {
  const std::optional<std::uint16_t> min = FreeRange(2, 27500);
  if (!min) GTEST_SKIP() << "no free port range";
  BoundSocket first("0.0.0.0", *min);
  BoundSocket second("0.0.0.0", *min + 1);
  ASSERT_TRUE(first.ok() && second.ok());
  base::Result<std::uint16_t> port = GetFreeUDPPortHash("node-1", *min, *min + 1);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(), "no free port found for node-1");

  port = GetFreeUDPPortHash("node-1", 30001, 30000);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(), "invalid port range 30001-30000");
}

}  // namespace
}  // namespace cv::utils
