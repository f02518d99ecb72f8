#include "pkg/platform/platnet/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <thread>

namespace cv::platnet {
namespace {

using std::chrono::milliseconds;

// A loopback TCP listener with the given backlog, closed at the end of the test.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, backlog);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  base::AddrPort Address() const {
    return base::MustParseAddrPort(fmt::format("127.0.0.1:{}", port_));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(DialTCPTest, ConnectsFromTheBoundAddressAndClosesOnce) {
  Listener listener(4);
  DialConfig config;
  config.local_address = base::MustParseAddrPort("127.0.0.1:0");
  base::Result<std::unique_ptr<Conn>> conn =
      DialTCP(base::Background(), config, "tcp4", listener.Address());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  boost::asio::write((*conn)->Socket(), boost::asio::buffer(std::string_view("hi")));
  char received[2] = {};
  EXPECT_EQ(::read(accepted, received, sizeof(received)), 2);
  EXPECT_EQ(std::string_view(received, 2), "hi");
  ::close(accepted);

  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ((*conn)->Close().Message(), "use of closed network connection");
}

TEST(DialTCPTest, ReportsWhatWentWrong) {
  Listener gone(1);
  const base::AddrPort address = gone.Address();
  gone.Close();
  const std::string text = address.String();

  DialConfig unassigned;
  unassigned.local_address = base::MustParseAddrPort("192.0.2.1:0");
  struct Case {
    std::string name;
    DialConfig config;
    std::string network;
    std::string want;
  };
  const Case cases[] = {
      {"refused", {}, "tcp", "dial tcp " + text + ": connect: connection refused"},
      {"source not on this host", unassigned, "tcp",
       "dial tcp " + text + ": bind: cannot assign requested address"},
      {"another network", {}, "udp", "dial udp " + text + ": unsupported network"},
      {"another family", {}, "tcp6", "dial tcp6 " + text + ": address does not match network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DialTCP(base::Background(), c.config, c.network, address).error().Message(), c.want);
  }
}

TEST(DialTCPTest, EndsWithTheContext) {
  // The accept queue is full after one connection; later handshakes go unanswered.
  Listener listener(0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sockaddr = base::ToSockAddr(listener.Address());
  ASSERT_EQ(::connect(filler, sockaddr->get(), sockaddr->length), 0);

  auto [deadline_ctx, cancel_deadline] = base::WithTimeout(base::Background(), milliseconds(100));
  base::Result<std::unique_ptr<Conn>> late = DialTCP(deadline_ctx, {}, "tcp", listener.Address());
  cancel_deadline();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(base::DeadlineExceeded)) << late.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(30));
    cancel();
  });
  base::Result<std::unique_ptr<Conn>> cancelled = DialTCP(ctx, {}, "tcp", listener.Address());
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::Canceled)) << cancelled.error().Message();
  EXPECT_EQ(cancelled.error().Message(),
            "dial tcp " + listener.Address().String() + ": context canceled");
  ::close(filler);
}

}  // namespace
}  // namespace cv::platnet
