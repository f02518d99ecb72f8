// Conn: a stream connection dialled on the process executor. Socket() is used for reads and
// writes with Asio (its executor is a strand of the process executor); Close() closes it and
// releases whatever the dial took for it. Close must not race with operations on Socket():
// call it from the strand or thread that uses the socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"

namespace cv::platnet {

class Conn {
 public:
  virtual ~Conn() = default;
  virtual boost::asio::ip::tcp::socket& Socket() = 0;
  // A second close reports "use of closed network connection".
  virtual base::Error Close() = 0;
};

// A plain connection over socket.
std::unique_ptr<Conn> NewTCPConn(boost::asio::ip::tcp::socket socket);

// How a dial sets up its socket.
struct DialConfig {
  // The local address to bind (port 0: the system picks one); none: no bind.
  std::optional<base::AddrPort> local_address;
};

// Connects to remote over "tcp", "tcp4" or "tcp6" (the family must match) on the executor;
// blocks until connected or ctx ends, whose error the failure then carries.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const DialConfig& config,
                                            std::string_view network, const base::AddrPort& remote);

}  // namespace cv::platnet
