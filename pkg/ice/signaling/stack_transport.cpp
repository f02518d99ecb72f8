#include "pkg/ice/signaling/stack_transport.h"

#include <boost/asio/use_awaitable.hpp>

#include "pkg/platform/platstack/async.h"

namespace cv::signaling {
namespace {

namespace asio = boost::asio;

class StackConn final : public TCPConn {
 public:
  explicit StackConn(std::unique_ptr<platstack::Conn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<base::Result<std::size_t>> Read(const base::Context& ctx,
                                                  std::span<std::uint8_t> buf) override {
    co_return co_await platstack::AsyncRead(*conn_, ctx, buf, asio::use_awaitable);
  }
  asio::awaitable<base::Error> Write(const base::Context& ctx,
                                     std::span<const std::uint8_t> data) override {
    base::Result<std::size_t> wrote =
        co_await platstack::AsyncWrite(*conn_, ctx, data, asio::use_awaitable);
    co_return wrote.ok() ? base::Error() : wrote.error();
  }
  void Close() override { conn_->Close().IgnoreError(); }  // always succeeds
  base::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  bool EnableKeepAlive(base::Duration /*period*/) override { return false; }

 private:
  const std::unique_ptr<platstack::Conn> conn_;
};

class StackListener final : public TCPListener {
 public:
  explicit StackListener(std::unique_ptr<platstack::Listener> listener)
      : listener_(std::move(listener)) {}

  asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> Accept() override {
    const base::Context forever;
    base::Result<std::unique_ptr<platstack::Conn>> conn =
        co_await platstack::AsyncAccept(*listener_, forever, asio::use_awaitable);
    if (!conn.ok()) co_return conn.error();
    co_return std::shared_ptr<TCPConn>(std::make_shared<StackConn>(std::move(conn).value()));
  }
  // A second close reports ErrClosed, which nobody needs.
  void Close() override { listener_->Close().IgnoreError(); }

 private:
  const std::unique_ptr<platstack::Listener> listener_;
};

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> StackTCPTransport::DialTCP(
    const base::Context& ctx, const base::Addr& local, const base::AddrPort& remote,
    Direction direction) {
  base::Result<std::unique_ptr<platstack::Conn>> conn =
      co_await platstack::AsyncDialTCP(*stack_, ctx, local, remote, direction, asio::use_awaitable);
  if (!conn.ok()) co_return conn.error();
  co_return std::shared_ptr<TCPConn>(std::make_shared<StackConn>(std::move(conn).value()));
}

base::Result<std::unique_ptr<TCPListener>> StackTCPTransport::ListenTCP(
    const base::Context& ctx, const base::AddrPort& local,
    const std::vector<Direction>& directions) {
  CV_ASSIGN_OR_RETURN(std::unique_ptr<platstack::Listener> listener,
                      stack_->ListenTCP(ctx, local, directions));
  return std::unique_ptr<TCPListener>(std::make_unique<StackListener>(std::move(listener)));
}

}  // namespace cv::signaling
