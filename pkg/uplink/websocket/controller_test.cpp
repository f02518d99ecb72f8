// The uplink over real sockets, TLS and WebSocket against the test controller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/fake_provider_testing.h"
#include "pkg/platform/platnet/stateful_manager.h"
#include "pkg/uplink/websocket/session_testing.h"
#include "pkg/uplink/websocket/websocket.h"
#include "tests/support/controller/driver.h"
#include "tests/testsupport/shell.h"

namespace cv::websocket {
namespace {

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = testing::NewTestContext(dir_.path(), "node-1");
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    ASSERT_FALSE(testcontroller::MakeServerCertificates(dir_.path().string(), "IP:127.0.0.1"));
    auto provider = std::make_shared<platnet::testing::FakeProvider>();
    provider->SetRoute(base::MustParseAddr("127.0.0.1"),
                       platnet::testing::Decision("127.0.0.1", "lo", "127.0.0.1"));
    manager_ = platnet::NewStatefulManager(provider, platnet::DefaultConfig());
    logging::SetLevel(logging::kTraceLevel);
  }
  void TearDown() override {
    if (uplink_) uplink_->Stop("test over");
    unsetenv("SSL_CERT_FILE");
    logging::SetLevel(logging::kInfoLevel);
  }

  void StartController(const std::string& scenario) {
    const std::string path = Path("scenario.json");
    runshared::testing::WriteWholeFile(path, scenario);
    testcontroller::ControllerOptions options;
    options.cert = cert_dir_ + "/server.pem";
    options.key = cert_dir_ + "/server.key";
    options.client_ca = Path("node.cert");
    options.scenario = path;
    auto controller = testcontroller::TestController::Start(options);
    ASSERT_TRUE(controller.ok()) << controller.error().Message();
    controller_ = std::move(*controller);
  }
  void StartUplink(std::string_view mode, bool trust_ca = true) {
    if (trust_ca) setenv("SSL_CERT_FILE", (cert_dir_ + "/ca.pem").c_str(), 1);
    Options options;
    options.manager = manager_;
    uplink_ = New(fmt::format("wss://127.0.0.1:{}/hub", controller_->port()), context_,
                  logging::NewInstanceLogger("Uplink", "Work"), options);
    uplink_->RegisterObserver(notifications_);
    uplink_->Start(std::string(mode));
  }
  template <class T>
  T Next() {
    for (;;) {
      uplink::Notification n = testing::AwaitRecv(notifications_);
      if (auto* wanted = std::get_if<T>(&n)) return *wanted;
    }
  }
  // A full-mode session in "Up" with the first Status received.
  void Up() {
    StartUplink(msg::kConnectionModeFull);
    uplink::NotificationRegistered registered = Next<uplink::NotificationRegistered>();
    uplink_->SystemReady(registered.connection_id, msg::Report(), msg::Status());
    Received("Status");
  }
  // Ends the uplink and the controller of one table case.
  void EndCase() {
    uplink_->Stop("next case");
    uplink_.reset();
    controller_.reset();
    notifications_ = base::MakeChan<uplink::Notification>(64);
  }
  base::ChanPtr<uplink::RPCResult> Call(const std::string& method) {
    auto response = base::MakeChan<uplink::RPCResult>(1);
    uplink::RPCCallAction call;
    call.method = method;
    call.params = base::Json::object();
    call.response = response;
    call.timeout = std::chrono::minutes(10);  // outlasts every test
    uplink_->HandleRPCAction(call);
    return response;
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // The text of the next message from the node with this method, from event index from on.
  base::Json Received(const std::string& method, std::size_t from = 0) {
    base::Result<base::Json> event = controller_->Await(
        [&](const base::Json& e) {
          if (e.value("event", "") != "message") return false;
          base::Result<base::Json> body = base::Parse(e.value("text", ""));
          return body.ok() && body->value("method", "") == method;
        },
        from);
    EXPECT_TRUE(event.ok()) << method;
    return event.ok() ? *event : base::Json();
  }

  runshared::testing::TempDir dir_;
  std::string cert_dir_ = dir_.path().string();  // the controller's certificates and their CA
  std::shared_ptr<runshared::Context> context_;
  std::shared_ptr<platnet::Manager> manager_;
  std::unique_ptr<testcontroller::TestController> controller_;
  std::shared_ptr<uplink::Uplink> uplink_;
  base::ChanPtr<uplink::Notification> notifications_ = base::MakeChan<uplink::Notification>(64);
  testing::UplinkLog log_;
};

TEST_F(ControllerTest, HandshakeHelloWelcomeAndTheFirstReportAndStatus) {
  StartController(R"({"nodes": {"node-1": true}})");
  StartUplink(msg::kConnectionModeFull);
  base::Result<base::Json> accept = controller_->Await("accept");
  ASSERT_TRUE(accept.ok());
  EXPECT_EQ((*accept)["path"], "/hub/v2");
  const base::Json& headers = (*accept)["headers"];
  EXPECT_EQ(headers.value("User-Agent", ""), "corvad/1.2.3");
  EXPECT_EQ(headers.value("X-Orbisgate-Node-Id", ""), "node-1");
  EXPECT_EQ(headers.value("X-Corvanet-Node-Id", ""), "node-1");
  EXPECT_FALSE(headers.contains("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(headers.contains("Sec-WebSocket-Extensions"));
  const testsupport::ShellResult fingerprint = testsupport::RunShell(
      "openssl x509 -noout -fingerprint -sha256 -in " + testsupport::ShellQuote(Path("node.cert")));
  ASSERT_EQ(fingerprint.exit_code, 0);
  EXPECT_EQ("sha256 Fingerprint=" + (*accept)["fingerprint"].get<std::string>(),
            std::string(base::TrimSpace(fingerprint.output)));

  EXPECT_EQ(
      Received("ClientHello")["text"],
      R"({"jsonrpc":"2.0","method":"ClientHello","params":{"v":"1.0","nodeId":"node-1","model":"m1","connectionMode":"full"}})");
  uplink::NotificationRegistered registered = Next<uplink::NotificationRegistered>();
  EXPECT_EQ(registered.welcome->organization_name, "Test Org");
  uplink_->SystemReady(registered.connection_id, msg::Report(), msg::Status());
  Received("Report");
  base::Json status = *base::Parse(Received("Status")["text"].get<std::string>());
  EXPECT_EQ(status["params"]["i"], 2);

  // A call whose id is not a UUID.
  const std::size_t from = controller_->EventCount();
  controller_->Send("call Echo {} 42");
  base::Result<base::Json> reply = controller_->Await("message", from, "\"id\":\"42\"");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(
      (*reply)["text"],
      R"({"jsonrpc":"2.0","id":"42","error":{"code":-32600,"message":"JSON-RPC request ID must be a UUID","data":{"code":"invalid_request","retryable":false}}})");
  EXPECT_TRUE(log_.Contains("Connected to controller wss://127.0.0.1:"));
  EXPECT_TRUE(log_.Contains("Controller socket bound to underlay route: lo src=127.0.0.1"));
}

TEST_F(ControllerTest, RefusedConnectionsAreLoggedAndRetried) {
  struct Case {
    std::string name;
    std::string other_name;  // the certificate's subjectAltName when it is not 127.0.0.1's
    bool trust_ca;
    std::string refuse;
    std::string want_start;
    std::string want_end;
  };
  const Case cases[] = {
      {"untrusted CA", "", false, "off", "certificate verify failed", "(SSL routines)"},
      {"wrong host name", "DNS:localhost,IP:127.0.0.2", true, "off", "certificate verify failed",
       "(SSL routines)"},
      {"503", "", true, "all", "", ": 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cert_dir_ = dir_.path().string();
    if (!c.other_name.empty()) {
      cert_dir_ = Path("other-name");
      std::filesystem::create_directories(cert_dir_);
      ASSERT_FALSE(testcontroller::MakeServerCertificates(cert_dir_, c.other_name));
    }
    StartController("{}");
    controller_->Send("refuse " + c.refuse);
    StartUplink(msg::kConnectionModeFull, c.trust_ca);
    // Retried: a second attempt fails the same way.
    log_.Await("Error connecting to hub wss://127.0.0.1:" + std::to_string(controller_->port()) +
                   "/hub/v2: " + c.want_start,
               2);
    EXPECT_TRUE(log_.Contains(c.want_end));
    // Nothing was upgraded.
    EXPECT_FALSE(controller_
                     ->Await([](const base::Json& e) { return e.value("event", "") == "accept"; },
                             0, std::chrono::seconds(0))
                     .ok());
    uplink_->Stop("next case");
    uplink_.reset();
    controller_.reset();
    unsetenv("SSL_CERT_FILE");
  }
}

TEST_F(ControllerTest, AnOversizedMessageDisconnectsAndTheSessionComesBack) {
  StartController(R"({"nodes": {"node-1": true}})");
  StartUplink(msg::kConnectionModeFull);
  uplink::NotificationRegistered registered = Next<uplink::NotificationRegistered>();
  uplink_->SystemReady(registered.connection_id, msg::Report(), msg::Status());
  Received("Status");
  const std::size_t from = controller_->EventCount();
  controller_->Send(
      R"(send {"jsonrpc":"2.0","method":"Request","params":{"v":"1.0","properties":{"pad":")" +
      std::string((33u << 20), 'x') + "\"}}}");
  ASSERT_TRUE(controller_->Await("closed", from).ok());
  ASSERT_TRUE(controller_->Await("accept", from).ok());
  log_.Await("Disconnected (connectionId: 1, ");
  EXPECT_TRUE(log_.Contains(
      "warn Incoming message exceeds the limit of 33554432 bytes (32 MiB); disconnecting"));
  // The session comes back.
  Next<uplink::NotificationRegistered>();
}

TEST_F(ControllerTest, UnregisterEndsWithTheControllersWaitInBothModesAndBothWays) {
  struct Case {
    std::string_view mode;
    std::string way;       // how the controller answers Unregister
    std::string want_log;  // what the node says on the Wait
  };
  const Case cases[] = {
      {msg::kConnectionModeRegistrationCheck, "wait", "This node is unregistered"},
      {msg::kConnectionModeRegistrationCheck, "close", "This node is not registered yet"},
      {msg::kConnectionModeFull, "wait", "This node is unregistered"},
      {msg::kConnectionModeFull, "close", "This node is not registered yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.way);
    StartController(R"({"nodes": {"node-1": true}, "unregister": ")" + c.way + R"("})");
    if (c.mode == msg::kConnectionModeFull) {
      Up();
    } else {
      StartUplink(c.mode);
      Next<uplink::NotificationRegistered>();
    }
    const int logged = log_.Count(c.want_log);
    uplink_->Unregister();
    EXPECT_EQ(Received("Unregister")["text"],
              R"({"jsonrpc":"2.0","method":"Unregister","params":{"v":"1.0"}})");
    Next<uplink::NotificationUnregistered>();
    log_.Await(c.want_log, logged + 1);
    // Closed by the controller only when it answers that way.
    if (c.way == "close") {
      EXPECT_TRUE(controller_->Await("closed").ok());
    } else {
      EXPECT_FALSE(controller_
                       ->Await([](const base::Json& e) { return e.value("event", "") == "closed"; },
                               0, std::chrono::seconds(0))
                       .ok());
    }
    EndCase();
  }
}

// Controllers that leave Unregister alone: "check-only" answers it on a registration check only,
// "ignore" nowhere; left alone, it is neither answered nor followed by a close.
TEST_F(ControllerTest, ControllersThatLeaveUnregisterAloneNeitherAnswerNorClose) {
  struct Case {
    std::string way;
    std::string_view mode;
    bool answered;
  };
  const Case cases[] = {
      {"check-only", msg::kConnectionModeRegistrationCheck, true},
      {"check-only", msg::kConnectionModeFull, false},
      {"ignore", msg::kConnectionModeFull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way + " " + std::string(c.mode));
    StartController(R"({"nodes": {"node-1": true}, "unregister": ")" + c.way +
                    R"(", "methods": {"Echo.Back": {"result": {}}}})");
    if (c.mode == msg::kConnectionModeFull) {
      Up();
    } else {
      StartUplink(c.mode);
      Next<uplink::NotificationRegistered>();
    }
    uplink_->Unregister();
    const std::size_t asked = Received("Unregister")["index"].get<std::size_t>();
    if (c.answered) {
      Next<uplink::NotificationUnregistered>();
      EXPECT_TRUE(controller_->Await("sent", asked, R"("method":"Wait")").ok());
      EndCase();
      continue;
    }
    // The controller reads a connection's messages in order: once a later call is answered,
    // the Unregister has been read and left alone.
    EXPECT_FALSE(testing::AwaitRecv(Call("Echo.Back")).error.has_value());
    for (const base::Json& e : controller_->Events()) {
      if (e.value("event", "") == "sent") {
        EXPECT_EQ(e.value("text", "").find(R"("method":"Wait")"), std::string::npos);
      }
      EXPECT_NE(e.value("event", ""), "closed");
    }
    EndCase();
  }
}

TEST_F(ControllerTest, ClosingTheConnectionFailsEveryCallOut) {
  StartController(R"({"nodes": {"node-1": true}})");
  Up();
  const std::size_t from = controller_->EventCount();
  std::vector<base::ChanPtr<uplink::RPCResult>> calls;
  for (const char* method : {"Silent.A", "Silent.B", "Silent.C"}) {
    calls.push_back(Call(method));
    Received(method, from);
  }
  controller_->Send("close");
  for (const auto& call : calls) {
    EXPECT_EQ(testing::AwaitRecv(call).error,
              uplink::DestinationOfflineError("connection to controller closed"));
  }
  // The session comes back after an Up connection closed.
  ASSERT_TRUE(controller_->Await("accept", from).ok());
}

TEST_F(ControllerTest, AControllerThatStopsReadingIsLeftAfterTheReadDeadline) {
  StartController(R"({"nodes": {"node-1": true}})");
  Up();
  const std::size_t from = controller_->EventCount();
  controller_->Send("stall");
  // Pings go unanswered: the node closes the connection and connects again.
  base::Result<base::Json> accept = controller_->Await("accept", from);
  ASSERT_TRUE(accept.ok());
  EXPECT_EQ((*accept)["conn"], 2);
  log_.Await("Disconnected (connectionId: 1, ");
}

TEST_F(ControllerTest, AMessageArrivingSlowerThanTheReadDeadlineKeepsTheConnection) {
  StartController(R"({"nodes": {"node-1": true}})");
  Up();
  std::vector<std::string> keys;
  for (int i = 0; i < 32; ++i) keys.push_back(fmt::format("key-{}-{}", i, std::string(100, 'k')));
  const base::Json properties = {{"owner", {{"email", "owner@example.com"}, {"publicKeys", keys}}}};
  const std::size_t from = controller_->EventCount();
  // Four fragments and the closing frame 5 s apart, 20 s in all, and no pong until the end:
  // only the data coming in keeps the connection past the 15 s read deadline.
  controller_->Send("trickle 4 20 " + properties.dump());
  // The message's end, or the connection's when it was cut.
  base::Result<base::Json> ended = controller_->Await(
      [](const base::Json& e) {
        const std::string event = e.value("event", "");
        return event == "closed" ||
               (event == "sent" &&
                e.value("text", "").starts_with(R"({"jsonrpc":"2.0","method":"Request")"));
      },
      from);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ((*ended)["event"], "sent");
  ASSERT_FALSE(log_.Contains("Disconnected"));
  uplink::NotificationRequest request = Next<uplink::NotificationRequest>();
  EXPECT_EQ(request.connection_id, 1u);
  ASSERT_TRUE(request.request && request.request->owner);
  EXPECT_EQ(request.request->owner->email, "owner@example.com");
  EXPECT_EQ(request.request->owner->public_keys, keys);
}

TEST_F(ControllerTest, StopDuringASilentTLSHandshakeReturnsWithoutAWarning) {
  // A listener that never accepts: the TCP connection opens, the TLS handshake gets no answer.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Options options;
  options.manager = manager_;
  uplink_ = New(fmt::format("wss://127.0.0.1:{}/hub", ntohs(address.sin_port)), context_,
                logging::NewInstanceLogger("Uplink", "Work"), options);
  uplink_->Start(std::string(msg::kConnectionModeFull));
  log_.Await("Controller socket bound to underlay route: lo src=127.0.0.1");
  uplink_->Stop("test over");
  uplink_.reset();
  close(listener);
  for (const std::string& line : log_.Take()) {
    EXPECT_FALSE(line.starts_with("warn") || line.starts_with("error")) << line;
  }
}

// A free loopback port, from a socket bound to port 0 and closed again.
std::uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(ControllerTest, ThroughAnHTTPSProxyTheSessionComesUp) {
  const std::uint16_t port = FreeLoopbackPort();
  runshared::testing::WriteWholeFile(
      Path("tinyproxy.conf"),
      fmt::format("Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 600\nLogLevel Info\n"
                  "LogFile \"{}\"\nPidFile \"{}\"\n",
                  port, Path("tinyproxy.log"), Path("tinyproxy.pid")));
  ASSERT_EQ(
      testsupport::RunShell("tinyproxy -c " + testsupport::ShellQuote(Path("tinyproxy.conf")) +
                            " >/dev/null 2>&1")
          .exit_code,
      0);
  struct StopProxy {
    std::string pid_file;
    ~StopProxy() { testsupport::RunShell("kill $(cat " + testsupport::ShellQuote(pid_file) + ")"); }
  } stop_proxy{Path("tinyproxy.pid")};
  setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  unsetenv("https_proxy");
  StartController(R"({"nodes": {"node-1": true}})");
  Up();
  unsetenv("HTTPS_PROXY");
  const testsupport::ShellResult log =
      testsupport::RunShell("cat " + testsupport::ShellQuote(Path("tinyproxy.log")));
  EXPECT_NE(log.output.find(fmt::format("CONNECT 127.0.0.1:{}", controller_->port())),
            std::string::npos)
      << log.output;
  EXPECT_TRUE(log_.Contains("Controller socket bound to underlay route: lo src=127.0.0.1"));
}

// A proxy's credentials in its URL go with the CONNECT request.
TEST_F(ControllerTest, TheProxyIsAskedForTheTunnelWithTheURLsCredentials) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string asked;
  std::jthread proxy([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[1024];
    ssize_t n = 0;
    while (asked.find("\r\n\r\n") == std::string::npos &&
           (n = read(fd, buffer, sizeof buffer)) > 0) {
      asked.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
    (void)!write(fd, refusal.data(), refusal.size());
    close(fd);
  });
  setenv("HTTPS_PROXY",
         fmt::format("http://user:p%40ss@127.0.0.1:{}", ntohs(address.sin_port)).c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  unsetenv("https_proxy");
  DialTarget target;
  target.url = "wss://controller.example:8443/hub";
  target.manager = manager_;
  target.route_changed = [](const platnet::RouteChange&) {};
  target.log = logging::NewInstanceLogger("Uplink", "Work");
  base::Result<Dialed> dialed = DialController(base::Background(), target, {});
  unsetenv("HTTPS_PROXY");
  shutdown(listener, SHUT_RDWR);  // ends an accept that nothing came to
  proxy.join();
  close(listener);
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().Message(), "proxy refused CONNECT: 407 Proxy Authentication Required");
  // "user:p@ss"
  EXPECT_EQ(asked,
            "CONNECT controller.example:8443 HTTP/1.1\r\nHost: controller.example:8443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
}

}  // namespace
}  // namespace cv::websocket
