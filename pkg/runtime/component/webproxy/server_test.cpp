// The proxy's server on the loopback, with the pages of example.test: TLS on its port, the limit
// of open connections, the limit of time a head (or a TLS handshake) may take, chunked bodies of
// the sign-in form, an expected "100 Continue", and what a failure on a connection ends.
#include "pkg/runtime/component/webproxy/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "logging/logger.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/component/webproxy/chain.h"
#include "pkg/runtime/component/webproxy/sign_in_testing.h"
#include "tests/testsupport/shell.h"

namespace cv::component::webproxy {
namespace {

using ::testing::HasSubstr;
using testsupport::ShellQuote;

constexpr int kAwaitMs = 60000;  // a bound against hanging, not a measured time

base::UniqueFd ConnectTo(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << errno;
    return base::UniqueFd();
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the server ended the connection (end of stream or reset); what it still sends is read
// and dropped. Waits up to kAwaitMs.
bool AwaitClosed(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAwaitMs) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// Whether the server has ended the connection by now.
bool ClosedNow(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The status line of the answer to request; empty when the connection ended first.
std::string StatusLine(int fd, const std::string& request) {
  if (!SendAll(fd, request)) return "";
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAwaitMs) != 1) return "";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// The status line of the answer to request, read whole (its body sized by Content-Length), so
// that the connection can carry another; empty when it ended first.
std::string WholeAnswer(int fd, const std::string& request) {
  if (!SendAll(fd, request)) return "";
  std::string got;
  char buf[4096];
  auto read_more = [&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAwaitMs) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (!read_more()) return "";
  }
  const std::size_t body = got.find("\r\n\r\n") + 4;
  const std::size_t length = got.find("Content-Length: ");
  const std::size_t size =
      length < body ? std::stoul(got.substr(length + std::strlen("Content-Length: "))) : 0;
  while (got.size() < body + size) {
    if (!read_more()) return "";
  }
  return got.substr(0, got.find("\r\n"));
}

ServerOptions TLSOptions(std::string cert, std::string key) {
  ServerOptions options;
  options.tls_cert = std::move(cert);
  options.tls_key = std::move(key);
  return options;
}

constexpr const char* kFormRequest = "GET /ui/form HTTP/1.1\r\nHost: example.test\r\n\r\n";

// The head of a sign-in whose form body of length bytes follows.
std::string SignInHead(std::size_t length, const std::string& fields = "") {
  return "POST /ui HTTP/1.1\r\nHost: example.test\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\n" +
         fields + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}
constexpr std::string_view kSignInBody = "username=alice%40example.test&password=right";

// A password check that throws.
class BrokenUsers final : public runshared::SecurityAuthenticator {
 public:
  base::Error AuthenticateUser(const std::string&, const std::string&) override {
    throw std::runtime_error("password check broke");
  }
};

class ProxyServerTest : public ::testing::Test {
 protected:
  // The log reaches LogLines, not the console.
  static void SetUpTestSuite() { logging::InitLogger({logging::WithLevel(logging::kFatalLevel)}); }
  void SetUp() override {
    if (!testing::HavePythonModules()) GTEST_SKIP() << "python3-bcrypt or python3-jwt missing";
    users_->hashes["alice@example.test"] = testing::BcryptHash("right");
  }
  void TearDown() override {
    for (auto& server : servers_) server->Shutdown(std::chrono::seconds(0));
  }

  // A server with the chain of the domain example.test, its passwords checked by users (by
  // users_ when null); its port.
  std::uint16_t Listen(ServerOptions options,
                       std::shared_ptr<runshared::SecurityAuthenticator> users = nullptr,
                       logging::Logger log = logging::NoLogger()) {
    ChainOptions chain_options;
    chain_options.proxy_port = 8080;
    chain_options.use_tls = !options.tls_cert.empty();
    if (!users) users = users_;
    auto chain = BuildSubdomainChain(users, logging::NoLogger(), chain_options);
    msg::Request ingress;
    ingress.ingress.emplace();
    ingress.ingress->domain_name = "example.test";
    chain->Update(ingress);
    auto server = ProxyServer::Listen(std::move(options), chain, std::move(log));
    EXPECT_TRUE(server.ok()) << server.error().Message();
    if (!server.ok()) return 0;
    servers_.push_back(std::move(*server));
    return servers_.back()->Port();
  }

  // A certificate for example.test and its key.
  void MakeCertificate() {
    ASSERT_EQ(testsupport::RunShell("cd " + ShellQuote(dir_.path().string()) +
                                    " && openssl req -x509 -newkey ec -pkeyopt "
                                    "ec_paramgen_curve:P-256 -nodes -keyout proxy.key -out "
                                    "proxy.pem -days 1 -subj /CN=example.test -addext "
                                    "subjectAltName=DNS:example.test 2>/dev/null")
                  .exit_code,
              0);
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // curl's status code ("000" without an HTTP answer), with the headers and body it got.
  struct Answer {
    std::string status;
    std::string headers;
    std::string body;
  };
  Answer Curl(const std::string& args) {
    const testsupport::ShellResult r =
        testsupport::RunShell("curl --noproxy '*' -s --max-time 60 -o " + ShellQuote(Path("body")) +
                              " -D " + ShellQuote(Path("headers")) + " -w '%{http_code}' " + args);
    Answer a{r.output, "", ""};
    std::ifstream headers(Path("headers"));
    a.headers.assign(std::istreambuf_iterator<char>(headers), {});
    std::ifstream body(Path("body"));
    a.body.assign(std::istreambuf_iterator<char>(body), {});
    std::filesystem::remove(Path("headers"));
    std::filesystem::remove(Path("body"));
    return a;
  }

  cryptography::testing::TempDir dir_;
  std::shared_ptr<testing::BcryptUsers> users_ = std::make_shared<testing::BcryptUsers>();
  std::vector<std::unique_ptr<ProxyServer>> servers_;
};

TEST_F(ProxyServerTest, ServesTheDomainOverTLSWithTheGivenCertificate) {
  MakeCertificate();
  const std::uint16_t port = Listen(TLSOptions(Path("proxy.pem"), Path("proxy.key")));
  ASSERT_NE(port, 0);
  const std::string origin = "https://example.test:" + std::to_string(port);
  const std::string tls = "--cacert " + ShellQuote(Path("proxy.pem")) +
                          " --resolve example.test:" + std::to_string(port) + ":127.0.0.1 ";

  Answer a = Curl(tls + origin + "/");
  EXPECT_EQ(a.status, "200");
  EXPECT_THAT(a.body, HasSubstr("<title>Corvanet WebProxy</title>"));
  a = Curl(tls + "-d 'username=alice%40example.test&password=right' " + origin + "/ui");
  EXPECT_EQ(a.status, "200");
  EXPECT_THAT(a.headers, HasSubstr("; Secure"));
  // Plain HTTP on the TLS port gets no HTTP answer.
  EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(port) + "/ -H 'Host: example.test'").status,
            "000");

  // A key that is not a key fails the listen.
  std::ofstream(Path("broken.key")) << "not a key\n";
  EXPECT_FALSE(ProxyServer::Listen(TLSOptions(Path("proxy.pem"), Path("broken.key")),
                                   BuildSubdomainChain(users_, logging::NoLogger(), {}),
                                   logging::NoLogger())
                   .ok());
}

TEST_F(ProxyServerTest, AHeadOrHandshakeNotDoneWithinTheLimitEndsTheConnection) {
  MakeCertificate();
  ServerOptions limited;
  limited.header_timeout = std::chrono::milliseconds(200);
  const std::uint16_t plain = Listen(limited);
  ServerOptions secure = TLSOptions(Path("proxy.pem"), Path("proxy.key"));
  secure.header_timeout = limited.header_timeout;
  const std::uint16_t tls = Listen(secure);
  ASSERT_NE(plain, 0);
  ASSERT_NE(tls, 0);

  {
    SCOPED_TRACE("nothing sent");
    base::UniqueFd fd = ConnectTo(plain);
    EXPECT_TRUE(AwaitClosed(fd.get()));
  }
  {
    SCOPED_TRACE("no TLS handshake");
    base::UniqueFd fd = ConnectTo(tls);
    EXPECT_TRUE(AwaitClosed(fd.get()));
  }
  {
    SCOPED_TRACE("idle after an answer");
    base::UniqueFd fd = ConnectTo(plain);
    EXPECT_EQ(StatusLine(fd.get(), kFormRequest), "HTTP/1.1 200 OK");
    EXPECT_TRUE(AwaitClosed(fd.get()));
  }
  {
    // The limit covers the whole head, not each read of it: a byte every 10 ms would take
    // 20 s for this head.
    SCOPED_TRACE("a head trickled in");
    const std::string head =
        "GET /ui/form HTTP/1.1\r\nHost: example.test\r\nX-Pad: " + std::string(2000, 'a') +
        "\r\n\r\n";
    base::UniqueFd fd = ConnectTo(plain);
    std::size_t sent = 0;
    while (sent < head.size() && !ClosedNow(fd.get())) {
      if (!SendAll(fd.get(), head.substr(sent, 1))) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(sent, head.size()) << "the head was read whole";
    EXPECT_TRUE(AwaitClosed(fd.get()));
  }
}

TEST_F(ProxyServerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  // The client's and the server's ends of every connection live in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2200) GTEST_SKIP() << "too few file descriptors";

  const ServerOptions defaults{};
  ASSERT_EQ(defaults.max_connections, 1024u);
  const std::uint16_t port = Listen(defaults);
  ASSERT_NE(port, 0);
  std::vector<base::UniqueFd> open;
  for (std::size_t i = 0; i < defaults.max_connections; ++i) open.push_back(ConnectTo(port));
  // Accepted in order, so this one finds all places taken: closed, its request unanswered.
  base::UniqueFd extra = ConnectTo(port);
  EXPECT_EQ(StatusLine(extra.get(), kFormRequest), "");
  EXPECT_EQ(StatusLine(open.back().get(), kFormRequest), "HTTP/1.1 200 OK");

  // A place that frees up takes a new connection (once the server has seen the end).
  open.erase(open.begin(), open.begin() + 8);
  std::string status;
  for (int attempt = 0; attempt < 600 && status.empty(); ++attempt) {
    base::UniqueFd fd = ConnectTo(port);
    status = StatusLine(fd.get(), kFormRequest);
    if (status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

TEST_F(ProxyServerTest, ChunkedSignInBodiesAreReadWithinTheLimit) {
  const std::uint16_t port = Listen({});
  ASSERT_NE(port, 0);
  const std::string target =
      " -H 'Host: example.test' -H 'Transfer-Encoding: chunked' "
      "http://127.0.0.1:" +
      std::to_string(port) + "/ui";
  Answer a = Curl("-d 'username=alice%40example.test&password=right'" + target);
  EXPECT_EQ(a.status, "200");
  EXPECT_THAT(a.body, HasSubstr("Login successful"));
  std::ofstream(Path("big")) << std::string(70 * 1024, 'x');
  EXPECT_EQ(Curl("--data-binary @" + ShellQuote(Path("big")) + target).status, "413");
}

TEST_F(ProxyServerTest, ATrailerOverTheHeadLimitIsAnsweredAndServingGoesOn) {
  const std::uint16_t port = Listen({});
  ASSERT_NE(port, 0);
  for (const std::size_t trailer : {std::size_t{20000}, std::size_t{70000}}) {
    SCOPED_TRACE(trailer);
    base::UniqueFd fd = ConnectTo(port);
    EXPECT_EQ(StatusLine(fd.get(),
                         "POST /ui HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: "
                         "chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: " +
                             std::string(trailer, 'a') + "\r\n\r\n"),
              "HTTP/1.1 431 Request Header Fields Too Large");
    base::UniqueFd next = ConnectTo(port);
    EXPECT_EQ(StatusLine(next.get(), kFormRequest), "HTTP/1.1 200 OK");
  }
}

TEST_F(ProxyServerTest, AnExpectedContinueComesBeforeTheBody) {
  const std::uint16_t port = Listen({});
  ASSERT_NE(port, 0);
  base::UniqueFd fd = ConnectTo(port);
  EXPECT_EQ(StatusLine(fd.get(), SignInHead(kSignInBody.size(), "Expect: 100-continue\r\n")),
            "HTTP/1.1 100 Continue");
  EXPECT_EQ(StatusLine(fd.get(), std::string(kSignInBody)), "HTTP/1.1 200 OK");
}

TEST_F(ProxyServerTest, AFailingPasswordCheckEndsOnlyItsOwnConnection) {
  component::testing::LogLines lines;
  const std::uint16_t port =
      Listen({}, std::make_shared<BrokenUsers>(), logging::NewLogger("WebProxy"));
  ASSERT_NE(port, 0);
  // Open throughout, between requests.
  base::UniqueFd other = ConnectTo(port);
  EXPECT_EQ(WholeAnswer(other.get(), kFormRequest), "HTTP/1.1 200 OK");

  base::UniqueFd failing = ConnectTo(port);
  EXPECT_EQ(StatusLine(failing.get(), SignInHead(kSignInBody.size()) + std::string(kSignInBody)),
            "");
  EXPECT_TRUE(AwaitClosed(failing.get()));
  base::UniqueFd next = ConnectTo(port);
  EXPECT_EQ(StatusLine(next.get(), kFormRequest), "HTTP/1.1 200 OK");
  EXPECT_EQ(WholeAnswer(other.get(), kFormRequest), "HTTP/1.1 200 OK");
  // Logged once the session has ended, which may come after the close.
  std::vector<std::string> logged;
  for (int i = 0; i < kAwaitMs / 10 && logged.empty(); ++i) {
    logged = lines.Matching("request failed");
    if (logged.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(logged, ::testing::ElementsAre(
                          "WebProxy | ERROR | Web proxy request failed: password check broke"));
}

}  // namespace
}  // namespace cv::component::webproxy
