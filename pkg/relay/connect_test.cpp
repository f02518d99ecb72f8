#include "pkg/relay/connect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/executor.h"
#include "pkg/relay/conn.h"
#include "pkg/relay/relay_fakes_testing.h"

namespace cv::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection accepted on the loopback, handed to serve on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(tcp::socket&)> serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, serve = std::move(serve)] {
          boost::system::error_code ec;
          tcp::socket socket(io_);
          acceptor_.accept(socket, ec);
          if (!ec) serve(socket);
        }) {}
  // Also when nobody connected: the shutdown ends the accept.
  ~LoopbackServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  std::string Authority() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

ConnectRequest RequestTo(const std::string& authority) {
  ConnectRequest request;
  request.url = "wss://" + authority + "/relay/v1";
  request.host = authority;
  request.identity.serial = "node-a";
  request.identity.user_agent = "corvad-test";
  request.address = NodeAddressFromSerial("node-a");
  request.log = logging::NoLogger();
  request.handshake_timeout = std::chrono::seconds(30);
  return request;
}

// Runs the connect procedure on a strand of the process executor and waits for its result. By
// then every close that the end of ctx posted to the strand has run too.
base::Result<ConnectResult> Connect(ConnectRequest request, const base::Context& ctx) {
  auto strand = asio::make_strand(base::Executor::Get().io());
  std::promise<base::Result<ConnectResult>> done;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        done.set_value(co_await ConnectRelayWebsocket(strand, std::move(request), ctx));
      },
      asio::detached);
  base::Result<ConnectResult> result = done.get_future().get();
  std::promise<void> drained;
  asio::post(strand, [&] { drained.set_value(); });
  drained.get_future().wait();
  return result;
}

TEST(ConnectTest, AnEndOfTheContextAsTheHandshakeFailsClosesNothingFreed) {
  LoopbackServer server([](tcp::socket& socket) { socket.close(); });  // TLS fails at once
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ConnectRequest request = RequestTo(server.Authority());
  // Close arrives as the failed TLS handshake resumes the connect: its socket close is posted
  // behind the connect's end.
  request.after_tls_handshake = cancel;
  base::Result<ConnectResult> result = Connect(std::move(request), ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), base::Canceled);
}

TEST(ConnectTest, ADialledSocketThatCannotBeTakenOverFailsTheAttemptAndCloseReturns) {
  auto manager = std::make_shared<testing::UnopenedSocketManager>();
  std::mutex mu;
  std::condition_variable handled;
  std::shared_ptr<Conn> conn;
  ConnConfig config;
  config.identity.serial = "node-a";
  config.server = "127.0.0.1:9";
  config.on_lifecycle_state_changed = [&] {
    { const std::lock_guard lock(mu); }
    handled.notify_all();
  };
  ConnDeps deps;
  deps.connect_fn = [manager](asio::any_io_executor strand, ConnectRequest request,
                              base::Context ctx) {
    request.network_manager = manager;
    return ConnectRelayWebsocket(std::move(strand), std::move(request), std::move(ctx));
  };
  deps.randomize_interval_fn = [](std::chrono::nanoseconds) { return std::chrono::hours(1); };
  deps.log = logging::NoLogger();
  deps.has_log = true;
  {
    std::unique_lock lock(mu);
    conn = NewConnWithDeps(std::move(config), std::move(deps));
    handled.wait(lock, [&] { return conn->State() == kStateDropped; });
  }
  EXPECT_EQ(manager->watches, 1);
  EXPECT_EQ(manager->stopped_watches, 1);  // the failed attempt ended its route watch
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->State(), kStateTerminated);
}

TEST(ConnectTest, TheProxyIsAskedForTheTunnelWithTheURLsCredentials) {
  std::string asked;
  {
    LoopbackServer proxy([&](tcp::socket& socket) {
      asio::streambuf request;
      boost::system::error_code ec;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      asked.assign(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
      asio::write(socket,
                  asio::buffer(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")),
                  ec);
    });
    const testing::ScopedEnv env({{"HTTPS_PROXY", "http://user:p%40ss@" + proxy.Authority()},
                                  {"NO_PROXY", "other.example"}});
    base::Result<ConnectResult> result = Connect(RequestTo("relay.example"), base::Background());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "proxy refused CONNECT: status 407");
  }
  // "user:p@ss"
  EXPECT_EQ(asked,
            "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
}

}  // namespace
}  // namespace cv::relay
