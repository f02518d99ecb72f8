#include "pkg/uplink/websocket/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/uplink/websocket/masking.h"
#include "pkg/uplink/websocket/session_testing.h"

namespace cv::websocket {
namespace {

using std::chrono::seconds;
using testing::FakeConnection;

constexpr char kWelcome[] =
    R"({"jsonrpc":"2.0","method":"Welcome","params":{"v":"1.0","organizationId":"o1",)"
    R"("organizationName":"Org","encAdminKey":"c2VjcmV0LWFkbWluLWtleQ==","product":)"
    R"({"vendorId":"corva","productId":"p1","model":"m1","capabilities":null,"role":"node"}}})";
constexpr char kServerHello[] = R"({"jsonrpc":"2.0","method":"ServerHello","params":{"v":"1.0"}})";
constexpr char kWait[] = R"({"jsonrpc":"2.0","method":"Wait","params":{"v":"1.0"}})";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = testing::NewTestContext(dir_.path(), "node-1");
    ASSERT_TRUE(context.ok()) << context.error().Message();
    logging::SetLevel(logging::kTraceLevel);
    Options options;
    options.clock = clock_;
    options.connector = connector_.AsConnector();
    uplink_ = New("wss://ctrl.example/hub", *context, logging::NewInstanceLogger("Uplink", "Work"),
                  options);
    uplink_->RegisterObserver(notifications_);
  }
  void TearDown() override {
    if (uplink_) uplink_->Stop("test over");
    logging::SetLevel(logging::kInfoLevel);
  }

  // The next notification of kind T; the state changes on the way are kept in states_.
  template <class T>
  T Next() {
    for (;;) {
      uplink::Notification n = testing::AwaitRecv(notifications_);
      if (auto* changed = std::get_if<uplink::NotificationStateChanged>(&n)) {
        states_.push_back(changed->state);
        if constexpr (std::is_same_v<T, uplink::NotificationStateChanged>) return *changed;
        continue;
      }
      if (auto* wanted = std::get_if<T>(&n)) return *wanted;
    }
  }
  // Waits for the uplink to enter state.
  void AwaitState(const std::string& state) {
    while (Next<uplink::NotificationStateChanged>().state != state) {
    }
  }
  std::string Written(FakeConnection& connection) { return testing::AwaitRecv(connection.written); }
  std::string WrittenMethod(FakeConnection& connection) {
    base::Json j = *base::Parse(Written(connection));
    return j.value("method", "");
  }

  // Start in mode, the controller's hello, the node's hello; returns the connection.
  std::shared_ptr<FakeConnection> Connect(std::string_view mode) {
    uplink_->Start(std::string(mode));
    std::shared_ptr<FakeConnection> connection = testing::AwaitRecv(connector_.opened);
    connection->Receive(kServerHello);
    EXPECT_EQ(WrittenMethod(*connection), "ClientHello");
    return connection;
  }
  // Connect in full mode, Welcome, System Ready; the first report and status are taken.
  std::shared_ptr<FakeConnection> Up() {
    std::shared_ptr<FakeConnection> connection = Connect(msg::kConnectionModeFull);
    connection->Receive(kWelcome);
    const std::uint64_t id = Next<uplink::NotificationRegistered>().connection_id;
    uplink_->SystemReady(id, msg::Report(), msg::Status());
    EXPECT_EQ(WrittenMethod(*connection), "Report");
    EXPECT_EQ(WrittenMethod(*connection), "Status");
    AwaitState(kStateUp);
    return connection;
  }
  // A call of the node; the result comes on the returned queue.
  base::ChanPtr<uplink::RPCResult> Call(std::string method, base::Duration timeout = {},
                                        base::Context ctx = base::Background()) {
    auto response = base::MakeChan<uplink::RPCResult>(1);
    uplink::RPCCallAction call;
    call.context = std::move(ctx);
    call.method = std::move(method);
    call.params = base::Json{{"q", 1}};
    call.response = response;
    call.timeout = timeout;
    uplink_->HandleRPCAction(call);
    return response;
  }

  runshared::testing::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  testing::FakeConnector connector_{clock_};
  testing::UplinkLog log_;
  std::shared_ptr<uplink::Uplink> uplink_;
  base::ChanPtr<uplink::Notification> notifications_ = base::MakeChan<uplink::Notification>(64);
  std::vector<std::string> states_;
};

TEST_F(SessionTest, HelloCarriesTheNodeAndTheModeAndTheHeadersNameTheNode) {
  struct Case {
    std::string_view mode;
    std::string want;
  };
  const Case cases[] = {
      {msg::kConnectionModeFull,
       R"({"jsonrpc":"2.0","method":"ClientHello","params":{"v":"1.0","nodeId":"node-1","model":"m1","connectionMode":"full"}})"},
      {msg::kConnectionModeRegistrationCheck,
       R"({"jsonrpc":"2.0","method":"ClientHello","params":{"v":"1.0","nodeId":"node-1","model":"m1","connectionMode":"registrationCheck"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetUp();
    uplink_->Start(std::string(c.mode));
    std::shared_ptr<FakeConnection> connection = testing::AwaitRecv(connector_.opened);
    connection->Receive(kServerHello);
    EXPECT_EQ(Written(*connection), c.want);
    const std::map<std::string, std::string> headers = {{"User-Agent", "corvad/1.2.3"},
                                                        {"X-Orbisgate-Node-Id", "node-1"},
                                                        {"X-Corvanet-Node-Id", "node-1"}};
    EXPECT_EQ(connector_.last_target_headers, headers);
    uplink_->Stop("next case");
  }
  EXPECT_EQ(static_cast<Session&>(*uplink_).server_url(), "wss://ctrl.example/hub/v2");
}

TEST_F(SessionTest, WaitTwiceLogsTwiceAndChangesStateOnce) {
  std::shared_ptr<FakeConnection> connection = Connect(msg::kConnectionModeRegistrationCheck);
  connection->Receive(kWait);
  connection->Receive(kWait);
  Next<uplink::NotificationUnregistered>();
  Next<uplink::NotificationUnregistered>();
  connection->Receive(kWelcome);
  Next<uplink::NotificationRegistered>();
  AwaitState(kStateRegistered);
  EXPECT_EQ(states_,
            (std::vector<std::string>{kStateConnected, kStateUnregistered, kStateRegistered}));
  EXPECT_EQ(log_.Count("This node is not registered yet"), 2);
  EXPECT_TRUE(log_.Contains("This node is registered with organization 'Org'"));
}

TEST_F(SessionTest, StatusCountsFromTwoAndEqualReportsAreNotSent) {
  std::shared_ptr<FakeConnection> connection = Up();
  uplink_->SendReport(msg::Report());  // equal to the one sent with System Ready
  uplink_->SendStatus(msg::Status());
  uplink_->SendStatus(msg::Status());
  for (std::uint64_t want : {3u, 4u}) {
    base::Json status = *base::Parse(Written(*connection));
    EXPECT_EQ(status["method"], "Status");
    EXPECT_EQ(status["params"]["i"], want);
  }
  EXPECT_FALSE(log_.Contains("Tx: Status"));
  EXPECT_TRUE(log_.Contains("Tx: Report"));
}

TEST_F(SessionTest, ReconnectGapsFollowTheBackoffTableAndRestartAfterUp) {
  connector_.refuse = true;
  uplink_->Start(std::string(msg::kConnectionModeFull));
  base::Time last = testing::AwaitRecv(connector_.attempts);
  const int kWant[] = {0, 1, 2, 2, 5, 5, 10, 10, 30, 30, 60, 60, 60};
  for (int want : kWant) {
    SCOPED_TRACE(want);
    clock_->WaitForTimers(1);
    clock_->Advance(seconds(want));
    const base::Time next = testing::AwaitRecv(connector_.attempts);
    EXPECT_EQ(next.Sub(last), seconds(want));
    last = next;
  }
  EXPECT_TRUE(log_.Contains("Error connecting to hub wss://ctrl.example/hub/v2: refused"));
}

TEST_F(SessionTest, AConnectionThatReachedUpReconnectsAtOnceOthersGoOnInTheTable) {
  std::shared_ptr<FakeConnection> connection = Connect(msg::kConnectionModeRegistrationCheck);
  testing::AwaitRecv(connector_.attempts);
  connection->Receive(kWelcome);
  AwaitState(kStateRegistered);
  connection->Close();  // Registered: the table goes on, its first gap is 0 s
  for (int want : {0, 1}) {
    clock_->WaitForTimers(1);
    const base::Time before = clock_->Now();
    clock_->Advance(seconds(want));
    EXPECT_EQ(testing::AwaitRecv(connector_.attempts).Sub(before), seconds(want));
    connection = testing::AwaitRecv(connector_.opened);
    connection->Close();
  }
  uplink_->Stop("next");

  SetUp();
  connection = Up();
  testing::AwaitRecv(connector_.attempts);
  connection->Close();
  clock_->WaitForTimers(1);
  const base::Time before = clock_->Now();
  clock_->Advance(seconds(0));
  EXPECT_EQ(testing::AwaitRecv(connector_.attempts).Sub(before), seconds(0));
  connection = testing::AwaitRecv(connector_.opened);
  connection->Close();  // that one never reached Up: next gap 1 s
  clock_->WaitForTimers(1);
  EXPECT_EQ(clock_->Advance(base::Duration(seconds(1)) - std::chrono::nanoseconds(1)), 0);
  clock_->Advance(std::chrono::nanoseconds(1));
  testing::AwaitRecv(connector_.attempts);
}

TEST_F(SessionTest, ControllerCallsAreCheckedRepliedAndCancelled) {
  std::shared_ptr<FakeConnection> connection = Up();
  connection->Receive(R"({"jsonrpc":"2.0","id":"42","method":"Echo","params":{}})");
  EXPECT_EQ(
      Written(*connection),
      R"({"jsonrpc":"2.0","id":"42","error":{"code":-32600,"message":"JSON-RPC request ID must be a UUID","data":{"code":"invalid_request","retryable":false}}})");

  const std::string ids[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8",
      "{6ba7b812-9dad-11d1-80b4-00c04fd430c8}", "6ba7b8139dad11d180b400c04fd430c8"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    connection->Receive(
        fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"Echo","params":{{"a":1}}}})", id));
    uplink::NotificationRPCRequest request = Next<uplink::NotificationRPCRequest>();
    EXPECT_EQ(request.request.id, id);
    EXPECT_EQ(request.request.method, "Echo");
    EXPECT_EQ(request.request.params, (base::Json{{"a", 1}}));
  }
  // A second call with the id of one being served is dropped; its cancellation reaches the
  // observers once per cancellation.
  connection->Receive(fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"Echo"}})", ids[0]));
  connection->Receive(fmt::format(
      R"({{"jsonrpc":"2.0","method":"$/cancelRequest","params":{{"id":"{}"}}}})", ids[0]));
  connection->Receive(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":"unknown"}})");
  EXPECT_EQ(Next<uplink::NotificationRPCCancellation>().cancellation.id, ids[0]);
  EXPECT_TRUE(log_.Contains("Discarding duplicate inbound JSON-RPC request ID"));

  uplink::RPCReplyAction reply;
  reply.connection_id = 1;
  reply.id = ids[0];
  reply.error = uplink::MethodNotFoundError("Uplink RPC method is unavailable");
  uplink_->HandleRPCAction(reply);
  EXPECT_EQ(
      Written(*connection),
      fmt::format(
          R"({{"jsonrpc":"2.0","id":"{}","error":{{"code":-32601,"message":"Uplink RPC method is unavailable","data":{{"code":"method_not_found","retryable":false}}}}}})",
          ids[0]));
  reply.id = ids[1];
  reply.error.reset();
  uplink_->HandleRPCAction(reply);
  EXPECT_EQ(Written(*connection),
            fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":null}})", ids[1]));
  EXPECT_FALSE(log_.Contains("\"a\""));

  // A reply that cannot be written is not sent, and says so; the next one goes out.
  reply.id = ids[2];
  reply.result = base::Json{{"text", "\xff"}};
  uplink_->HandleRPCAction(reply);
  log_.Await(fmt::format("warn Error building RPC response {}: invalid UTF-8 byte", ids[2]));
  reply.id = ids[3];
  reply.result = base::Json{{"text", "ok"}};
  uplink_->HandleRPCAction(reply);
  EXPECT_EQ(Written(*connection),
            fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":{{"text":"ok"}}}})", ids[3]));
}

TEST_F(SessionTest, NodeCallsGetOneResultEach) {
  std::shared_ptr<FakeConnection> connection = Up();
  struct Case {
    std::string response;  // the controller's answer after "id"
    uplink::RPCResult want;
  };
  const Case cases[] = {
      {R"("result":{"ok":true})", {base::Json{{"ok", true}}, std::nullopt}},
      {R"("result":null)", {base::Json(nullptr), std::nullopt}},
      {R"("error":{"code":-32601,"message":"no such method"})",
       {std::nullopt, uplink::RPCError(-32601, "method_not_found", false, "no such method")}},
      {R"("error":{"code":-32000,"message":"broken"})",
       {std::nullopt, uplink::RPCError(-32000, "internal", true, "broken")}},
      {R"("error":{"code":-32000,"message":"busy","data":{"code":"throttled","retryable":true}})",
       {std::nullopt, uplink::RPCError(-32000, "throttled", true, "busy")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    auto response = Call("Lookup");
    base::Json call = *base::Parse(Written(*connection));
    const std::string id = call["id"];
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(call["params"], (base::Json{{"q", 1}}));
    connection->Receive(fmt::format(R"({{"jsonrpc":"2.0","id":"{}",{}}})", id, c.response));
    uplink::RPCResult got = testing::AwaitRecv(response);
    EXPECT_EQ(got.result, c.want.result);
    EXPECT_EQ(got.error, c.want.error);
  }

  // Timeout 0 means 10 s: then the controller is told, the caller gets the time-out.
  auto silent = Call("Silent");
  const std::string id = (*base::Parse(Written(*connection)))["id"];
  clock_->WaitForTimers(1);
  EXPECT_EQ(clock_->Advance(seconds(10) - std::chrono::nanoseconds(1)), 0);
  clock_->Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(
      Written(*connection),
      fmt::format(R"({{"jsonrpc":"2.0","method":"$/cancelRequest","params":{{"id":"{}"}}}})", id));
  EXPECT_EQ(testing::AwaitRecv(silent).error, uplink::TimeoutError("RPC call canceled"));
  // A late response finds nothing.
  connection->Receive(fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":1}})", id));

  // A cancelled caller context: nothing is sent.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(testing::AwaitRecv(Call("Never", {}, ctx)).error,
            uplink::TimeoutError("RPC call canceled before send"));

  // Three outstanding calls lose their connection.
  std::vector<base::ChanPtr<uplink::RPCResult>> outstanding;
  for (int i = 0; i < 3; ++i) {
    outstanding.push_back(Call("Pending"));
    Written(*connection);
  }
  connection->Close();
  for (auto& response : outstanding) {
    EXPECT_EQ(testing::AwaitRecv(response).error,
              uplink::DestinationOfflineError("connection to controller closed"));
  }
  EXPECT_EQ(log_.Count("outcome=destination_offline"), 3);
  EXPECT_EQ(log_.Count("method=Silent duration=10s bytes=0 outcome=timeout"), 1);
  // Not up: refused at once.
  EXPECT_EQ(testing::AwaitRecv(Call("Later")).error,
            uplink::DestinationOfflineError("Uplink is not up"));
}

TEST_F(SessionTest, UnregisterWhileUpEndsWithTheControllersWait) {
  struct Case {
    bool initializing;  // unregister before System Ready
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.initializing);
    SetUp();
    std::shared_ptr<FakeConnection> connection;
    if (c.initializing) {
      connection = Connect(msg::kConnectionModeFull);
      connection->Receive(kWelcome);
      AwaitState(kStateInitializingSystem);
    } else {
      connection = Up();
    }
    uplink_->Unregister();
    EXPECT_EQ(Written(*connection),
              R"({"jsonrpc":"2.0","method":"Unregister","params":{"v":"1.0"}})");
    connection->Receive(kWait);
    Next<uplink::NotificationUnregistered>();
    AwaitState(kStateUnregistered);
    EXPECT_TRUE(log_.Contains("This node is unregistered"));
    uplink_->Stop("next case");
  }
}

TEST_F(SessionTest, SecretsNeverReachTheLogAndMessagesStayUnchanged) {
  std::shared_ptr<FakeConnection> connection = Connect(msg::kConnectionModeFull);
  connection->Receive(kWelcome);
  msg::WelcomeParams welcome = *Next<uplink::NotificationRegistered>().welcome;
  EXPECT_EQ(welcome.enc_admin_key, "c2VjcmV0LWFkbWluLWtleQ==");
  EXPECT_TRUE(log_.Contains("Rx: Welcome"));
  EXPECT_FALSE(log_.Contains("c2VjcmV0LWFkbWluLWtleQ=="));

  struct Case {
    std::string name;
    bool secret;
  };
  const Case cases[] = {{"password", true},   {"passwordHash", true}, {"encPassword", true},
                        {"encWpaPsk", true},  {"clientSecret", true}, {"apiToken", true},
                        {"PrivateKey", true}, {"encAdminKey", true},  {"adminKeyId", false},
                        {"publicKey", false}, {"name", false},        {"pass", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSecretMemberName(c.name), c.secret);
  }
  const base::Json body = {{"users", {{{"name", "a"}, {"passwordHash", "$2b$10$abc"}}}},
                           {"wifi", {{"encWpaPsk", "x"}, {"ssid", "s"}}}};
  EXPECT_EQ(MaskSecrets(body),
            (base::Json{{"users", {{{"name", "a"}, {"passwordHash", kSecretMask}}}},
                        {"wifi", {{"encWpaPsk", kSecretMask}, {"ssid", "s"}}}}));
}

TEST_F(SessionTest, IncomingMessagesThatCannotBeHandledAreLoggedAndDropped) {
  std::shared_ptr<FakeConnection> connection = Connect(msg::kConnectionModeFull);
  struct Case {
    std::string text;
    std::string warning;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"X"})", "Error parsing incoming JSON-RPC header"},
      {"not json", "Error parsing incoming JSON-RPC header"},
      {R"({"jsonrpc":"1.0","method":"Wait"})", "Error processing incoming message of version 1.0"},
      {R"({"jsonrpc":"2.0","method":"Bogus","params":{}})",
       "Device agent cannot handle incoming Bogus"},
      {R"({"jsonrpc":"2.0","method":"Request"})", "Error parsing incoming Request: "},
      {R"({"jsonrpc":"2.0","id":"x"})", "Invalid JSON-RPC response envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    connection->Receive(c.text);
    EXPECT_TRUE(log_.Contains(c.warning));
  }
  // The session goes on.
  connection->Receive(kWait);
  Next<uplink::NotificationUnregistered>();
}

// A message nested past base::kMaxNestingDepth is dropped as text that is not JSON is.
TEST_F(SessionTest, MessagesNestedTooDeepAreDroppedAsNotJSON) {
  std::shared_ptr<FakeConnection> connection = Connect(msg::kConnectionModeFull);
  auto notification = [](int params_depth) {
    return R"({"jsonrpc":"2.0","method":"Bogus","params":)" + std::string(params_depth, '[') +
           std::string(params_depth, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string warning;
  };
  const Case cases[] = {
      {"at the limit", notification(127), "Device agent cannot handle incoming Bogus"},
      {"past it", notification(128), "Error parsing incoming JSON-RPC header"},
      {"20,000 levels", notification(20000), "Error parsing incoming JSON-RPC header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = log_.Count(c.warning);
    connection->Receive(c.text);
    EXPECT_EQ(log_.Count(c.warning), before + 1);
  }
  connection->Receive(kWait);
  Next<uplink::NotificationUnregistered>();
}

TEST_F(SessionTest, PingFailuresAreReportedOnlyWhileTheConnectionIsMeantToLive) {
  std::shared_ptr<FakeConnection> connection = Up();
  connection->PingFails(base::ErrNetClosed);
  AwaitState(kStateDisconnected);
  EXPECT_EQ(log_.Count("Ping to controller failed"), 1);
  connection->PingFails(base::ErrNetClosed);  // while Disconnected: quiet
  clock_->WaitForTimers(1);
  clock_->Advance(seconds(0));
  connection = testing::AwaitRecv(connector_.opened);
  connection->Receive(kServerHello);
  EXPECT_EQ(WrittenMethod(*connection), "ClientHello");
  EXPECT_EQ(log_.Count("Ping to controller failed"), 1);
}

TEST_F(SessionTest, StopWhileDisconnectedEndsWithoutAnotherAttempt) {
  connector_.refuse = true;
  uplink_->Start(std::string(msg::kConnectionModeFull));
  testing::AwaitRecv(connector_.attempts);
  AwaitState(kStateDisconnected);
  uplink_->Stop("bye");
  EXPECT_EQ(uplink_->State(), kStateTerminated);
  EXPECT_EQ(clock_->PendingTimers(), 0);
  EXPECT_FALSE(connector_.attempts->TryRecv());
}

}  // namespace
}  // namespace cv::websocket
