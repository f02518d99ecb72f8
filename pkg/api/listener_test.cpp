// The listener over raw connections on a unix socket and on loopback TCP: what it answers to
// requests at the edges of HTTP/1.1, what a failure on a connection's path ends, and the
// shares of the connection bound between callers.
#include "pkg/api/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "logging/logger.h"
#include "pkg/api/endpoint.h"
#include "pkg/api/router.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::api {
namespace {

constexpr int kAwaitMs = 60000;  // a bound against hanging, not a measured time
constexpr uid_t kOtherUid = 65534;

// Where a listener listens: its unix socket, or its loopback TCP port.
struct Place {
  std::string path;
  std::uint16_t port = 0;
};

base::UniqueFd Connect(const Place& place) {
  if (!place.path.empty()) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, place.path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      return {};
    }
    return fd;
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(place.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return {};
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into got until it holds text or the connection (or pipe) ends; whether it holds text.
bool ReadUntil(int fd, std::string_view text, std::string& got) {
  char buffer[4096];
  while (got.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAwaitMs) != 1) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the server ends the connection.
std::string ReadToEnd(int fd) {
  std::string got;
  ReadUntil(fd, std::string_view("\0end\0", 5), got);
  return got;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The status line of the answer to a request sent on a connection of its own.
std::string StatusOf(const Place& place, const std::string& request) {
  base::UniqueFd fd = Connect(place);
  if (!fd.valid() || !SendAll(fd.get(), request)) return "";
  return FirstLine(ReadToEnd(fd.get()));
}

std::string Get(std::string_view target, std::string_view host = "localhost") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nConnection: close\r\n\r\n";
}

// Never yields anything: Next throws at once.
class BrokenStream final : public ResponseStream {
 public:
  explicit BrokenStream(std::shared_ptr<std::atomic<bool>> stopped)
      : stopped_(std::move(stopped)) {}
  void Watch(base::ReadyWatcherPtr) override {}
  bool Next(std::string&) override { throw std::runtime_error("stream broke"); }
  void KeepAlive(std::string&) override {}
  void Stop(std::uint64_t) override { stopped_->store(true); }

 private:
  const std::shared_ptr<std::atomic<bool>> stopped_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    root_.Handle("GET", "/health", [](Request&, Response& res) { res.body = "ok"; });
    root_.Handle("GET", "/query", [](Request& req, Response& res) {
      res.body = req.path + " " + req.query + " " + std::string(req.headers.Get("Host"));
    });
    for (const char* method : {"POST", "PUT"}) {
      root_.Handle(method, "/echo", [](Request& req, Response& res) { res.body = req.body; });
    }
    root_.Handle("GET", "/throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
    root_.Handle(
        "GET", "/throw-on-pool", [](Request&, Response&) { throw std::runtime_error("boom"); },
        RouteKind::kPlain, RunsOn::kPool);
    root_.Handle("GET", "/throw-other", [](Request&, Response&) { throw 7; });
    // Beast's fields take no value this long: writing the answer throws.
    root_.Handle("GET", "/unwritable", [](Request&, Response& res) {
      res.headers.Set("X-Long", std::string(70000, 'a'));
    });
    root_.Handle("GET", "/broken-stream", [this](Request&, Response& res) {
      res.headers.Set("Content-Type", "text/event-stream");
      res.stream = std::make_shared<BrokenStream>(stream_stopped_);
    });
  }

  void TearDown() override {
    for (const auto& listener : listeners_) listener->Close();
  }

  // A started listener at url ("unix" for a socket in the test's folder).
  Place Listen(const std::string& url, ServerLimits limits = {}) {
    static int count = 0;
    ListenerConfig config;
    const std::string path = dir_ + "/api" + std::to_string(++count) + ".sock";
    base::Result<Endpoint> endpoint = ParseEndpoint(url == "unix" ? "unix://" + path : url);
    EXPECT_TRUE(endpoint.ok());
    if (!endpoint.ok()) return {};
    config.endpoint = *endpoint;
    config.limits = limits;
    config.root = &root_;
    config.log = logging::NoLogger();
    base::Result<std::shared_ptr<Listener>> listener = Listener::Open(std::move(config));
    EXPECT_TRUE(listener.ok()) << listener.error().Message();
    if (!listener.ok()) return {};
    (*listener)->Start();
    listeners_.push_back(*listener);
    if (url == "unix") return {path, 0};
    return {"", (*listener)->Port()};
  }

  // Lets every user connect to the unix sockets of the test's folder.
  void OpenToEveryone(const Place& place) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(place.path.c_str(), 0777), 0);
  }

  testsupport::TempDir temp_{"cvlisten"};
  const std::string dir_ = temp_.path().string();
  Router root_;
  std::shared_ptr<std::atomic<bool>> stream_stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<Listener>> listeners_;
};

// The status line of the answer to request, sent by a child process running as uid.
std::string StatusAs(uid_t uid, const Place& place, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  sockaddr_un unix_addr{};
  unix_addr.sun_family = AF_UNIX;
  std::strncpy(unix_addr.sun_path, place.path.c_str(), sizeof(unix_addr.sun_path) - 1);
  sockaddr_in tcp_addr{};
  tcp_addr.sin_family = AF_INET;
  tcp_addr.sin_port = htons(place.port);
  tcp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool unix_socket = !place.path.empty();
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    // Only system calls from here: the child of a threaded process.
    ::close(out[0]);
    ::alarm(kAwaitMs / 1000);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = ::socket(unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    const int connected =
        unix_socket
            ? ::connect(fd, reinterpret_cast<const sockaddr*>(&unix_addr), sizeof(unix_addr))
            : ::connect(fd, reinterpret_cast<const sockaddr*>(&tcp_addr), sizeof(tcp_addr));
    if (connected != 0) ::_exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ::_exit(4);
    }
    char buffer[4096];
    ssize_t n;
    for (; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    if (n < 0) ::_exit(6);
    ::_exit(0);
  }
  ::close(out[1]);
  base::UniqueFd reader(out[0]);
  const std::string answer = ReadToEnd(reader.get());
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with " + std::to_string(status);
  }
  return FirstLine(answer);
}

TEST_F(ListenerTest, ATrailerOverTheHeadLimitIsAnsweredAndServingGoesOn) {
  for (const std::string url : {"unix", "http://127.0.0.1:0"}) {
    SCOPED_TRACE(url);
    const Place place = Listen(url);
    const std::string chunked =
        "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
        "2\r\nhi\r\n0\r\n";
    struct Case {
      std::string name;
      std::size_t trailer;
      std::string want;
    };
    const std::vector<Case> cases = {
        {"a short trailer", 100, "HTTP/1.1 200 OK"},
        {"just under what Beast's fields hold", 60000,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"longer than Beast's fields hold", 70000, "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string request = chunked + "X-T: " + std::string(c.trailer, 'a') + "\r\n\r\n";
      EXPECT_EQ(StatusOf(place, request), c.want);
      EXPECT_EQ(StatusOf(place, Get("/health")), "HTTP/1.1 200 OK");
    }
  }
}

TEST_F(ListenerTest, AFailureOnTheWayEndsOnlyItsOwnConnection) {
  for (const std::string url : {"unix", "http://127.0.0.1:0"}) {
    SCOPED_TRACE(url);
    const Place place = Listen(url);
    // Open throughout, between requests.
    base::UniqueFd other = Connect(place);
    const std::string keep_alive = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string got;
    ASSERT_TRUE(SendAll(other.get(), keep_alive));
    ASSERT_TRUE(ReadUntil(other.get(), "\r\n\r\nok", got));

    struct Case {
      std::string name;
      std::string target;
      std::string want;  // what the connection gets before it ends
    };
    const std::vector<Case> cases = {
        {"a handler", "/throw", ""},
        {"a handler on the pool", "/throw-on-pool", ""},
        {"a handler throwing no std::exception", "/throw-other", ""},
        {"the writer", "/unwritable", ""},
        {"a stream", "/broken-stream", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      stream_stopped_->store(false);
      EXPECT_EQ(StatusOf(place, Get(c.target)), c.want);
      EXPECT_EQ(StatusOf(place, Get("/health")), "HTTP/1.1 200 OK");
      got.clear();
      ASSERT_TRUE(SendAll(other.get(), keep_alive));
      EXPECT_TRUE(ReadUntil(other.get(), "\r\n\r\nok", got));
    }
    // The broken stream still ended its subscriptions.
    EXPECT_TRUE(stream_stopped_->load());
  }
}

TEST_F(ListenerTest, OneCallersSlowConnectionsLeaveRoomForAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ServerLimits limits;
  limits.max_connections = 4;
  limits.max_connections_per_caller = 2;
  for (const std::string url : {"unix", "http://127.0.0.1:0"}) {
    SCOPED_TRACE(url);
    const Place place = Listen(url, limits);
    if (url == "unix") {
      ASSERT_NO_FATAL_FAILURE(OpenToEveryone(place));
    }
    // Heads that never end, as many as the whole bound.
    std::vector<base::UniqueFd> slow;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
      slow.push_back(Connect(place));
      ASSERT_TRUE(SendAll(slow.back().get(), "GET /health HTTP/1.1\r\nHost: loc"));
    }
    // Accepted in order: once this one is refused, so were the slow ones past the share.
    EXPECT_EQ(StatusOf(place, Get("/health")), "HTTP/1.1 503 Service Unavailable");
    std::size_t refused = 0;
    for (const base::UniqueFd& fd : slow) {
      char byte;
      if (::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++refused;
    }
    EXPECT_EQ(refused, limits.max_connections - limits.max_connections_per_caller);

    EXPECT_EQ(StatusAs(kOtherUid, place, Get("/health")), "HTTP/1.1 200 OK");
  }
}

TEST_F(ListenerTest, AnExpectedContinueComesBeforeTheBody) {
  const Place place = Listen("unix");
  const std::string body(2000, 'b');
  const std::string head =
      "PUT /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  base::UniqueFd fd = Connect(place);
  ASSERT_TRUE(SendAll(fd.get(), head));
  std::string got;
  ASSERT_TRUE(ReadUntil(fd.get(), "\r\n\r\n", got)) << got;
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(fd.get(), body));
  got = ReadToEnd(fd.get());
  EXPECT_EQ(FirstLine(got), "HTTP/1.1 200 OK");
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + body));

  // No interim answer where the client does not wait for one.
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0", "PUT /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"},
      {"no body",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"no expectation",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOf(place, c.request), c.request.find(" HTTP/1.0") != std::string::npos
                                              ? "HTTP/1.0 200 OK"
                                              : "HTTP/1.1 200 OK");
  }
}

TEST_F(ListenerTest, AnAbsoluteFormTargetIsRoutedByItsPath) {
  const Place unix_place = Listen("unix");
  const Place tcp_place = Listen("http://127.0.0.1:0");
  struct Case {
    std::string name;
    Place place;
    std::string target;
    std::string host;
    std::string want;  // status line, then the body
  };
  const std::vector<Case> cases = {
      {"unix socket", unix_place, "http://localhost/health", "localhost", "HTTP/1.1 200 OK\nok"},
      {"path and query", unix_place, "HTTP://localhost:80/query?a=1&b", "other",
       "HTTP/1.1 200 OK\n/query a=1&b localhost:80"},
      {"no path", unix_place, "http://localhost", "localhost",
       "HTTP/1.1 404 Not Found\n404 page not found\n"},
      // The authority, not the Host header, is the host the TCP checks see.
      {"TCP", tcp_place, "http://127.0.0.1/health", "evil.example", "HTTP/1.1 200 OK\nok"},
      {"TCP, foreign authority", tcp_place, "http://evil.example/health", "localhost",
       "HTTP/1.1 403 Forbidden\n"
       R"({"status":"error","code":"invalid_host","message":"host not allowed"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = Connect(c.place);
    ASSERT_TRUE(SendAll(fd.get(), Get(c.target, c.host)));
    const std::string got = ReadToEnd(fd.get());
    const std::size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got;
    EXPECT_EQ(FirstLine(got) + "\n" + got.substr(body + 4), c.want);
  }
}

}  // namespace
}  // namespace cv::api
