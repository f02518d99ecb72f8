#include "pkg/relay/relay_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace cv::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int TcpOption(tcp::socket& socket, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, name, &value, &size), 0);
  return value;
}

TEST(RelaySocketTest, AConnectedSocketGetsEveryOption) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  struct Case {
    const char* name;
    int option;
    int wanted;
  };
  const Case cases[] = {
      {"no delay", TCP_NODELAY, 1},
      {"unsent bytes limit", TCP_NOTSENT_LOWAT, kRelayUnsentBytesLimit},
  };
  ASSERT_FALSE(SetRelaySocketOptions(client));
  for (const Case& c : cases) EXPECT_EQ(TcpOption(client, c.option), c.wanted) << c.name;
}

TEST(RelaySocketTest, AClosedSocketGivesAClearError) {
  asio::io_context io;
  tcp::socket socket(io);
  base::Error err = SetRelaySocketOptions(socket);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Nagle's algorithm off on the relay socket"), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace cv::relay
