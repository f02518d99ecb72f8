#include "pkg/relay/relay_socket.h"

#include <boost/system/error_code.hpp>

namespace cv::relay {

base::Error SetRelaySocketOptions(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    return base::Errorf("turning Nagle's algorithm off on the relay socket: {}", ec.message());
  }
  return {};
}

}  // namespace cv::relay
