#include "pkg/platform/platnet/conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <future>

#include "base/executor.h"
#include "base/io_errors.h"
#include "base/mutex.h"

namespace cv::platnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TCPConn : public Conn {
 public:
  explicit TCPConn(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& Socket() override { return socket_; }

  base::Error Close() override {
    base::MutexLock lock(mu_);
    if (closed_) return base::ErrNetClosed;
    closed_ = true;
    boost::system::error_code code;
    socket_.close(code);
    if (code) return base::Errorf("close: {}", code.message());
    return {};
  }

 private:
  tcp::socket socket_;
  base::Mutex mu_;
  bool closed_ = false;
};

// strerror texts start upper-case; error texts here do not.
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

base::Result<tcp::endpoint> Endpoint(const base::AddrPort& addr_port) {
  CV_ASSIGN_OR_RETURN(base::SockAddr sockaddr, base::ToSockAddr(addr_port));
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), sockaddr.get(), sockaddr.length);
  endpoint.resize(sockaddr.length);
  return endpoint;
}

bool FamilyMatches(std::string_view network, const base::Addr& addr) {
  if (network == "tcp") return true;
  if (network == "tcp4") return addr.Is4();
  return network == "tcp6" && addr.Is6();
}

// The connect in flight; touched only on the socket's strand once it has started.
struct Connect {
  explicit Connect(asio::io_context& io) : socket(asio::make_strand(io)) {}

  tcp::socket socket;
  bool finished = false;
  std::promise<boost::system::error_code> result;
};

}  // namespace

std::unique_ptr<Conn> NewTCPConn(tcp::socket socket) {
  return std::make_unique<TCPConn>(std::move(socket));
}

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const DialConfig& config,
                                            std::string_view network,
                                            const base::AddrPort& remote) {
  auto fail = [&](std::string_view step, const auto& cause) {
    return base::Errorf("dial {} {}: {}{}", network, remote, step, cause);
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Errorf("dial {} {}: unsupported network", network, remote);
  }
  if (!FamilyMatches(network, remote.Addr())) {
    return base::Errorf("dial {} {}: address does not match network", network, remote);
  }
  if (ctx.Done()) return fail("", ctx.Err());
  CV_ASSIGN_OR_RETURN(tcp::endpoint endpoint, Endpoint(remote));

  // The socket is opened and bound on the caller's thread: it belongs to the caller's network
  // namespace, and a bind failure is reported before anything is in flight.
  auto connect = std::make_shared<Connect>(base::Executor::Get().io());
  boost::system::error_code code;
  connect->socket.open(endpoint.protocol(), code);
  if (code) return fail("socket: ", LowerFirst(code.message()));
  if (config.local_address) {
    CV_ASSIGN_OR_RETURN(tcp::endpoint local, Endpoint(*config.local_address));
    connect->socket.bind(local, code);
    if (code) return fail("bind: ", LowerFirst(code.message()));
  }

  auto done = connect->result.get_future();
  asio::post(connect->socket.get_executor(), [connect, endpoint] {
    connect->socket.async_connect(endpoint, [connect](const boost::system::error_code& result) {
      connect->finished = true;
      connect->result.set_value(result);
    });
  });
  base::DoneRegistration on_done = ctx.OnDone([connect] {
    asio::post(connect->socket.get_executor(), [connect] {
      if (!connect->finished) connect->socket.cancel();
    });
  });
  code = done.get();
  on_done.Reset();
  if (code) {
    if (ctx.Done()) return fail("", ctx.Err());
    return fail("connect: ", LowerFirst(code.message()));
  }
  return NewTCPConn(std::move(connect->socket));
}

}  // namespace cv::platnet
