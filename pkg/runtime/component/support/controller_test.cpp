// Support requests over the real uplink (TLS, WebSocket) to the test controller, which answers
// "SupportDiagnostics" as each case sets it: what crosses the wire and what the caller gets.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/fake_provider_testing.h"
#include "pkg/platform/platnet/stateful_manager.h"
#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/support/component.h"
#include "pkg/uplink/websocket/session_testing.h"
#include "pkg/uplink/websocket/websocket.h"
#include "tests/support/controller/driver.h"

namespace cv::component::support {
namespace {

using runshared::SupportError;
using runshared::SupportRequest;
using runshared::SupportSubmission;

// "code/retryable/message", or "ok sentAt" with the submission's time.
std::string OutcomeOf(const base::Result<SupportSubmission>& result) {
  if (result.ok()) return "ok " + base::FormatRFC3339Nano(result->sent_at);
  const SupportError* failure = result.error().As<SupportError>();
  if (failure == nullptr) return "not a SupportError: " + result.error().Message();
  return failure->Code() + "/" + (failure->Retryable() ? "retryable" : "final") + "/" +
         failure->Message();
}

class SupportOverUplinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = websocket::testing::NewTestContext(dir_.path(), "node-1");
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    ASSERT_FALSE(testcontroller::MakeServerCertificates(dir_.path().string(), "IP:127.0.0.1"));
    const std::string scenario = (dir_.path() / "scenario.json").string();
    runshared::testing::WriteWholeFile(scenario, R"({"nodes": {"node-1": true}})");
    testcontroller::ControllerOptions options;
    options.cert = Path("server.pem");
    options.key = Path("server.key");
    options.client_ca = Path("node.cert");
    options.scenario = scenario;
    auto controller = testcontroller::TestController::Start(options);
    ASSERT_TRUE(controller.ok()) << controller.error().Message();
    controller_ = std::move(*controller);

    setenv("SSL_CERT_FILE", Path("ca.pem").c_str(), 1);
    auto provider = std::make_shared<platnet::testing::FakeProvider>();
    provider->SetRoute(base::MustParseAddr("127.0.0.1"),
                       platnet::testing::Decision("127.0.0.1", "lo", "127.0.0.1"));
    websocket::Options uplink_options;
    uplink_options.manager = platnet::NewStatefulManager(provider, platnet::DefaultConfig());
    uplink_ = websocket::New(fmt::format("wss://127.0.0.1:{}/hub", controller_->port()), context_,
                             logging::NewInstanceLogger("Uplink", "Work"), uplink_options);
    auto notifications = base::MakeChan<uplink::Notification>(64);
    uplink_->RegisterObserver(notifications);
    uplink_->Start(std::string(msg::kConnectionModeFull));
    for (;;) {
      uplink::Notification n = websocket::testing::AwaitRecv(notifications);
      if (auto* registered = std::get_if<uplink::NotificationRegistered>(&n)) {
        uplink_->SystemReady(registered->connection_id, msg::Report(), msg::Status());
        break;
      }
    }

    // The component's calls go to the uplink as the runtime hands them on.
    component_ = NewComponent(context_);
    driver_.emplace(component_, outbox_);
    ASSERT_FALSE(component_->SetupAsync());
    ASSERT_FALSE(component_->StartAsync());
    pump_ = std::thread([this] {
      while (std::optional<uplink::RPCAction> action = outbox_->Recv()) {
        uplink_->HandleRPCAction(std::move(*action));
      }
    });
  }

  void TearDown() override {
    if (component_) component_->StopAsync();
    driver_.reset();
    outbox_->Close();
    if (pump_.joinable()) pump_.join();
    if (uplink_) uplink_->Stop("test over");
    unsetenv("SSL_CERT_FILE");
  }

  // Sets the controller's answer to "SupportDiagnostics" and waits until it took it.
  void Answer(const std::string& answer) {
    const std::size_t from = controller_->EventCount();
    controller_->Send("answer SupportDiagnostics " + answer);
    EXPECT_TRUE(controller_->Await("answer", from).ok());
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // The text of the next "SupportDiagnostics" call the controller received from index from on.
  std::string ReceivedCall(std::size_t from) {
    base::Result<base::Json> event = controller_->Await(
        [](const base::Json& e) {
          return e.value("event", "") == "message" &&
                 e.value("text", "").find(R"("method":"SupportDiagnostics")") != std::string::npos;
        },
        from);
    return event.ok() ? (*event)["text"].get<std::string>() : "";
  }

  runshared::testing::TempDir dir_;
  std::shared_ptr<runshared::Context> context_;
  std::unique_ptr<testcontroller::TestController> controller_;
  std::shared_ptr<uplink::Uplink> uplink_;
  std::shared_ptr<Component> component_;
  base::ChanPtr<uplink::RPCAction> outbox_ = base::MakeChan<uplink::RPCAction>(16);
  std::optional<testing::Driver> driver_;
  std::thread pump_;
};

TEST_F(SupportOverUplinkTest, ControllerAnswersAsTheTableSays) {
  const SupportRequest request{
      .id = "req-7",
      .title = "VPN \"down\"",
      .customer_email = "",
      .text = "",
      .generated_at = base::Time::FromUnix(1781000000, 500000000).InOffset(-3 * 3600),
      .report = {0x1f, 0x8b, 0x08}};
  const std::string params = R"("params":{"v":"1.0","id":"req-7","title":"VPN \"down\"",)"
                             R"("generatedAt":"2026-06-09T10:13:20.5Z","report":"H4sI"})";
  auto error = [](int code, const std::string& data_code, bool retryable) {
    return base::Json{{"error",
                       {{"code", code},
                        {"message", "from the controller"},
                        {"data", {{"code", data_code}, {"retryable", retryable}}}}}}
        .dump();
  };
  struct Case {
    std::string name;
    std::string answer;  // as the controller's "answer" command takes it
    std::string want;
  };
  const Case cases[] = {
      {"sentAt with an offset comes back in UTC",
       R"({"result": {"id": "req-7", "sentAt": "2026-06-09T13:14:15.250+03:00"}})",
       "ok 2026-06-09T10:14:15.25Z"},
      {"another id", R"({"result": {"id": "req-8", "sentAt": "2026-06-09T10:14:15Z"}})",
       "support_delivery_failed/retryable/controller returned a mismatched diagnostics "
       "identifier"},
      {"sentAt unreadable", R"({"result": {"id": "req-7", "sentAt": "yesterday"}})",
       "support_delivery_failed/retryable/decoding support submission timestamp"},
      {"method not found by its JSON-RPC code",
       R"({"error": {"code": -32601, "message": "Method not found"}})",
       "support_delivery_not_supported/final/controller does not support diagnostics delivery"},
      {"rate limited", error(-32000, "rate_limited", true),
       "support_delivery_rate_limited/retryable/support delivery is rate limited"},
      {"controller timeout", error(-32000, "timeout", true),
       "support_delivery_timeout/retryable/support delivery timed out"},
      {"destination offline", error(-32000, "destination_offline", true),
       "support_delivery_unavailable/retryable/controller uplink is unavailable"},
      {"mail failed, final", error(-32000, "mail_failed", false),
       "support_delivery_failed/final/controller could not send the support email"},
      {"mail failed, retryable", error(-32000, "mail_failed", true),
       "support_delivery_failed/retryable/controller could not send the support email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = controller_->EventCount();
    Answer(c.answer);
    EXPECT_EQ(OutcomeOf(component_->SendSupportDiagnostics(base::Background(), request)), c.want);
    EXPECT_THAT(ReceivedCall(from), ::testing::HasSubstr(params));
  }
}

TEST_F(SupportOverUplinkTest, UnansweredCallsEndWithTheCallersContext) {
  Answer(R"("silence")");
  const SupportRequest request{.id = "req-9",
                               .title = "",
                               .customer_email = "",
                               .text = "",
                               .generated_at = base::Time::FromUnix(1781000000, 0),
                               .report = {}};

  // Cancelled once the controller has the call.
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  std::size_t from = controller_->EventCount();
  std::thread canceller([&, cancel = cancel] {
    EXPECT_NE(ReceivedCall(from), "");
    cancel();
  });
  EXPECT_EQ(OutcomeOf(component_->SendSupportDiagnostics(cancelled, request)),
            "support_delivery_unavailable/retryable/support delivery was cancelled");
  canceller.join();

  // A deadline that passes while the controller is silent.
  auto [bounded, end] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  EXPECT_EQ(OutcomeOf(component_->SendSupportDiagnostics(bounded, request)),
            "support_delivery_timeout/retryable/support delivery timed out");
  end();
}

TEST_F(SupportOverUplinkTest, WithoutTheConnectionTheUplinkIsUnavailable) {
  // The controller drops the connection and refuses it from then on.
  const std::size_t from = controller_->EventCount();
  controller_->Send("refuse all");
  controller_->Send("close");
  ASSERT_TRUE(controller_->Await("closed", from).ok());
  const SupportRequest request{.id = "req-1",
                               .title = "",
                               .customer_email = "",
                               .text = "",
                               .generated_at = base::Time::FromUnix(1781000000, 0),
                               .report = {}};
  EXPECT_EQ(OutcomeOf(component_->SendSupportDiagnostics(base::Background(), request)),
            "support_delivery_unavailable/retryable/controller uplink is unavailable");
}

}  // namespace
}  // namespace cv::component::support
