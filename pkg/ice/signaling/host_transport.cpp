#include "pkg/ice/signaling/host_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <tuple>
#include <utility>

#include "base/executor.h"
#include "base/io_errors.h"
#include "base/mutex.h"

namespace cv::signaling {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tcp::endpoint ToEndpoint(const base::AddrPort& addr) {
  return tcp::endpoint(asio::ip::make_address(addr.Addr().String()), addr.Port());
}

base::AddrPort FromEndpoint(const tcp::endpoint& endpoint) {
  base::Result<base::Addr> addr = base::ParseAddr(endpoint.address().to_string());
  return addr.ok() ? base::AddrPort(addr.value().Unmap(), endpoint.port()) : base::AddrPort();
}

base::Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::ErrEOF;
  return base::Error::New(ec.message());
}

}  // namespace

// A socket whose operations run on its executor (the awaiting coroutine's strand).
struct SocketState {
  explicit SocketState(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::atomic<bool> closed{false};
  std::uint64_t read_seq = 0;
  std::uint64_t write_seq = 0;

  // Each direction's one operation at a time: its cancellation, and a count of operations, so a
  // late cancel leaves the next operation alone.
  asio::cancellation_signal read_cancel;
  asio::cancellation_signal write_cancel;

  // Cancels the operation numbered mine of the direction (seq, signal) once ctx ends. An
  // operation that completed already is not affected: the signal only reaches the pending one.
  static base::DoneRegistration CancelWhenDone(const std::shared_ptr<SocketState>& self,
                                               const base::Context& ctx,
                                               std::uint64_t SocketState::*seq,
                                               asio::cancellation_signal SocketState::*signal,
                                               std::uint64_t mine) {
    return ctx.OnDone([self, seq, signal, mine] {
      asio::post(self->socket.get_executor(), [self, seq, signal, mine] {
        if ((*self).*seq == mine) ((*self).*signal).emit(asio::cancellation_type::terminal);
      });
    });
  }

  base::Error Failure(const boost::system::error_code& ec, const base::Context& ctx) const {
    if (closed.load()) return base::ErrNetClosed;
    if (ec == asio::error::operation_aborted && ctx.Done()) return ctx.Err();
    return SocketError(ec);
  }
};

namespace {

class HostConn final : public TCPConn {
 public:
  explicit HostConn(tcp::socket socket) : state_(std::make_shared<SocketState>(std::move(socket))) {
    boost::system::error_code ec;
    const tcp::endpoint remote = state_->socket.remote_endpoint(ec);
    if (!ec) remote_ = FromEndpoint(remote);
  }
  ~HostConn() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> Read(const base::Context& ctx,
                                                  std::span<std::uint8_t> buf) override {
    std::shared_ptr<SocketState> st = state_;
    if (st->closed.load()) co_return base::ErrNetClosed;
    if (ctx.Done()) co_return ctx.Err();
    base::DoneRegistration cancel = SocketState::CancelWhenDone(
        st, ctx, &SocketState::read_seq, &SocketState::read_cancel, ++st->read_seq);
    const auto read = co_await st->socket.async_read_some(
        asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(st->read_cancel.slot(), kTuple));
    cancel.Reset();
    ++st->read_seq;  // a cancel posted from now on finds another number
    if (std::get<0>(read)) co_return st->Failure(std::get<0>(read), ctx);
    co_return std::get<1>(read);
  }

  asio::awaitable<base::Error> Write(const base::Context& ctx,
                                     std::span<const std::uint8_t> data) override {
    std::shared_ptr<SocketState> st = state_;
    if (st->closed.load()) co_return base::ErrNetClosed;
    if (ctx.Done()) co_return ctx.Err();
    base::DoneRegistration cancel = SocketState::CancelWhenDone(
        st, ctx, &SocketState::write_seq, &SocketState::write_cancel, ++st->write_seq);
    const auto wrote =
        co_await asio::async_write(st->socket, asio::buffer(data.data(), data.size()),
                                   asio::bind_cancellation_slot(st->write_cancel.slot(), kTuple));
    cancel.Reset();
    ++st->write_seq;
    if (std::get<0>(wrote)) co_return st->Failure(std::get<0>(wrote), ctx);
    co_return base::Error();
  }

  void Close() override {
    if (state_->closed.exchange(true)) return;
    asio::post(state_->socket.get_executor(), [st = state_] {
      boost::system::error_code ignored;  // closing an unconnected socket fails harmlessly
      st->socket.close(ignored);
    });
  }

  base::AddrPort RemoteAddr() const override { return remote_; }

  bool EnableKeepAlive(base::Duration period) override {
    const int seconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
    const int on = 1;
    const int fd = state_->socket.native_handle();
    // Keep-alive is best effort: a socket that refuses it still carries the session.
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
    return true;
  }

 private:
  const std::shared_ptr<SocketState> state_;
  base::AddrPort remote_;
};

}  // namespace

// Starts an accept under the listener's lock.
struct StartAccept {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<base::Mutex> mu;
  asio::any_io_executor executor;
  template <class Handler>
  void operator()(Handler handler) const {
    base::MutexLock lock(*mu);
    acceptor->async_accept(executor, std::move(handler));
  }
};

namespace {

class HostListener final : public TCPListener {
 public:
  explicit HostListener(tcp::acceptor acceptor)
      : acceptor_(std::make_shared<tcp::acceptor>(std::move(acceptor))) {}
  ~HostListener() override { Close(); }

  asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> Accept() override {
    std::shared_ptr<tcp::acceptor> acceptor = acceptor_;
    if (closed_->load()) co_return base::ErrNetClosed;
    auto executor = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    const StartAccept start{acceptor, mu_, executor};
    auto accepted =
        co_await asio::async_initiate<decltype(kTuple),
                                      void(boost::system::error_code, tcp::socket)>(start, kTuple);
    if (closed_->load()) co_return base::ErrNetClosed;
    if (std::get<0>(accepted)) co_return SocketError(std::get<0>(accepted));
    co_return std::shared_ptr<TCPConn>(
        std::make_shared<HostConn>(std::move(std::get<1>(accepted))));
  }

  void Close() override {
    if (closed_->exchange(true)) return;
    base::MutexLock lock(*mu_);
    boost::system::error_code ignored;  // nothing to report for a listener that goes away
    acceptor_->close(ignored);
  }

 private:
  const std::shared_ptr<tcp::acceptor> acceptor_;
  const std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  // Serialises starting an accept with closing: the acceptor is not safe for concurrent calls.
  const std::shared_ptr<base::Mutex> mu_ = std::make_shared<base::Mutex>();
};

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> HostTCPTransport::DialTCP(
    const base::Context& ctx, const base::Addr& local, const base::AddrPort& remote,
    Direction /*direction*/) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const tcp::endpoint to = ToEndpoint(remote);
  boost::system::error_code ec;
  socket.open(to.protocol(), ec);
  if (!ec) socket.bind(ToEndpoint(base::AddrPort(local, 0)), ec);
  if (ec) co_return SocketError(ec);
  auto state = std::make_shared<SocketState>(std::move(socket));
  base::DoneRegistration cancel = SocketState::CancelWhenDone(
      state, ctx, &SocketState::write_seq, &SocketState::write_cancel, ++state->write_seq);
  const auto connected = co_await state->socket.async_connect(
      to, asio::bind_cancellation_slot(state->write_cancel.slot(), kTuple));
  cancel.Reset();
  ++state->write_seq;
  if (std::get<0>(connected)) co_return state->Failure(std::get<0>(connected), ctx);
  co_return std::shared_ptr<TCPConn>(std::make_shared<HostConn>(std::move(state->socket)));
}

base::Result<std::unique_ptr<TCPListener>> HostTCPTransport::ListenTCP(
    const base::Context& /*ctx*/, const base::AddrPort& local,
    const std::vector<Direction>& /*directions*/) {
  tcp::acceptor acceptor(base::Executor::Get().io());
  const tcp::endpoint at = ToEndpoint(local);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp {}: {}", local.String(), ec.message());
  return std::unique_ptr<TCPListener>(std::make_unique<HostListener>(std::move(acceptor)));
}

}  // namespace cv::signaling
