// Destroying the server while connections are open: every session ends before the server's
// memory is gone.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "tests/api/route_server.h"

namespace cv::api {
namespace {

// A raw client connection on the server's unix socket.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  }

  bool connected() const { return connected_; }

  void Send(std::string_view text) {
    ASSERT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // Blocks until what was received holds text.
  void ReceiveUntil(std::string_view text) {
    char buffer[4096];
    while (received_.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
      ASSERT_GT(n, 0) << "connection ended before " << text;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Whether the server has closed the connection: the end is reached without waiting.
  bool Ended() {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  base::UniqueFd fd_;
  bool connected_ = false;
  std::string received_;
};

// One unit far larger than a socket's buffers: the stream's write stalls while its reader does
// not read.
class StalledStream final : public ResponseStream {
 public:
  explicit StalledStream(std::shared_ptr<std::atomic<bool>> stopped)
      : stopped_(std::move(stopped)) {}
  void Watch(base::ReadyWatcherPtr) override {}
  bool Next(std::string& out) override {
    out.append(std::size_t{32} << 20, 'x');
    return true;
  }
  void KeepAlive(std::string& out) override { out += ": keep-alive\n\n"; }
  void Stop(std::uint64_t) override { stopped_->store(true); }

 private:
  const std::shared_ptr<std::atomic<bool>> stopped_;
};

TEST(ServerCloseTest, EndsIdleStreamingAndRunningSessions) {
  apitest::RouteServer server(base::Json::object());
  auto stream_stopped = std::make_shared<std::atomic<bool>>(false);
  server.api().ApiRouter().Handle("GET", "/test/stream", [stream_stopped](Request&, Response& res) {
    res.headers.Set("Content-Type", "text/event-stream");
    res.stream = std::make_shared<StalledStream>(stream_stopped);
  });
  auto handler_started = std::make_shared<std::promise<void>>();
  auto handler_saw_end = std::make_shared<std::atomic<bool>>(false);
  server.api().ApiRouter().Handle(
      "GET", "/test/wait",
      [handler_started, handler_saw_end](Request& req, Response& res) {
        handler_started->set_value();
        req.ctx.Wait();  // a blocking call that returns when its context ends
        handler_saw_end->store(true);
        res.body = "late";
      },
      RouteKind::kPlain, RunsOn::kPool);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.socket()));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->Send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    idle.back()->ReceiveUntil("\"status\"");
  }
  RawClient streaming(server.socket());
  ASSERT_TRUE(streaming.connected());
  streaming.Send("GET /api/v1/test/stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  streaming.ReceiveUntil("xxxx");  // the big unit is being written
  RawClient waiting(server.socket());
  ASSERT_TRUE(waiting.connected());
  waiting.Send("GET /api/v1/test/wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
  handler_started->get_future().wait();

  server.CloseServer();

  EXPECT_TRUE(handler_saw_end->load());
  EXPECT_TRUE(stream_stopped->load());
  for (const auto& client : idle) EXPECT_TRUE(client->Ended());
  EXPECT_TRUE(streaming.Ended());
  EXPECT_TRUE(waiting.Ended());
  EXPECT_FALSE(RawClient(server.socket()).connected());
}

}  // namespace
}  // namespace cv::api
