#include "pkg/relay/relay_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace cv::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(RelaySocketTest, AConnectedSocketSendsWithoutDelay) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  tcp::no_delay before;
  client.get_option(before);
  ASSERT_FALSE(before.value());  // the system's default, which the call must change
  EXPECT_FALSE(SetRelaySocketOptions(client));
  tcp::no_delay after;
  client.get_option(after);
  EXPECT_TRUE(after.value());
}

TEST(RelaySocketTest, AClosedSocketGivesAClearError) {
  asio::io_context io;
  tcp::socket socket(io);
  base::Error err = SetRelaySocketOptions(socket);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Nagle"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace cv::relay
