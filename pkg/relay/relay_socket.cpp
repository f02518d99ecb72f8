#include "pkg/relay/relay_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include "base/errno_text.h"

namespace cv::relay {
namespace {

base::Error SetTcpOption(boost::asio::ip::tcp::socket& socket, int name, int value,
                         std::string_view what) {
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, name, &value, sizeof value) != 0) {
    return base::Errorf("{} on the relay socket: {}", what, base::ErrnoText(errno));
  }
  return {};
}

}  // namespace

base::Error SetRelaySocketOptions(boost::asio::ip::tcp::socket& socket) {
  CV_RETURN_IF_ERROR(SetTcpOption(socket, TCP_NODELAY, 1, "turning Nagle's algorithm off"));
  return SetTcpOption(socket, TCP_NOTSENT_LOWAT, kRelayUnsentBytesLimit,
                      "limiting the unsent bytes");
}

}  // namespace cv::relay
