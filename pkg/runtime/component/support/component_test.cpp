#include "pkg/runtime/component/support/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/chan.h"
#include "base/json.h"
#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/uplink/rpc.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::component::support {
namespace {

using runshared::SupportError;
using runshared::SupportRequest;
using runshared::SupportSubmission;

// "code/retryable/message", or "ok".
std::string Outcome(const base::Result<SupportSubmission>& result) {
  if (result.ok()) return "ok";
  const SupportError* failure = result.error().As<SupportError>();
  if (failure == nullptr) return "not a SupportError: " + result.error().Message();
  return failure->Code() + "/" + (failure->Retryable() ? "retryable" : "final") + "/" +
         failure->Message();
}

SupportRequest Request() {
  return {.id = "req-1",
          .title = "",
          .customer_email = "",
          .text = "",
          .generated_at = base::Time::FromUnix(1700000000, 120000000).InOffset(2 * 3600),
          .report = {1, 2, 3}};
}

class SupportComponentTest : public testing::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    if (IsSkipped()) return;
    component_ = NewComponent(context_);
    outbox_ = base::MakeChan<uplink::RPCAction>(4);
    driver_.emplace(component_, outbox_);
    ASSERT_FALSE(component_->SetupAsync());
  }
  void TearDown() override {
    if (component_) component_->StopAsync();
    driver_.reset();
  }

  // Sends request from another thread; answer sees the call the controller got and answers it
  // (or not, returning nothing).
  base::Result<SupportSubmission> Send(
      const base::Context& ctx, const SupportRequest& request,
      std::function<std::optional<uplink::RPCResult>(const uplink::RPCCallAction&)> answer) {
    std::optional<base::Result<SupportSubmission>> result;
    std::thread caller([&] { result.emplace(component_->SendSupportDiagnostics(ctx, request)); });
    if (answer) {
      std::optional<uplink::RPCAction> action = outbox_->Recv();
      if (action) {
        const auto& call = std::get<uplink::RPCCallAction>(*action);
        if (std::optional<uplink::RPCResult> reply = answer(call)) call.response->TrySend(*reply);
      }
    }
    caller.join();
    // A call that ended unanswered may have reached the outbox.
    while (outbox_->TryRecv()) {
    }
    return std::move(*result);
  }
  static std::optional<uplink::RPCResult> Reply(std::string json) {
    return uplink::RPCResult{.result = base::Json::parse(json), .error = std::nullopt};
  }

  std::shared_ptr<Component> component_;
  base::ChanPtr<uplink::RPCAction> outbox_;
  std::optional<testing::Driver> driver_;
};

TEST(SupportParamsTest, ExactBytes) {
  struct Case {
    const char* name;
    SupportRequest request;
    std::string want;
  };
  SupportRequest full = Request();
  full.title = "VPN down";
  full.customer_email = "a@b.example";
  full.text = "since \"today\"";
  full.report = {};
  full.generated_at = base::Time::FromUnix(1700000000, 0).InOffset(-5 * 3600);
  const Case cases[] = {
      {"empty texts left out, UTC, trimmed fraction", Request(),
       R"({"v":"1.0","id":"req-1","generatedAt":"2023-11-14T22:13:20.12Z","report":"AQID"})"},
      {"every text, whole seconds, no report", full,
       R"({"v":"1.0","id":"req-1","title":"VPN down","customerEmail":"a@b.example",)"
       R"("text":"since \"today\"","generatedAt":"2023-11-14T22:13:20Z","report":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SupportDiagnosticsParams(c.request)->dump(), c.want);
  }
}

TEST(SupportMappingTest, HowTheCallEndedComesBeforeWhatTheUplinkAnswered) {
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  auto [expired, expire] = base::WithDeadline(base::Background(), base::Clock::now());
  // What the uplink delivers for a call whose context ended, and a controller's error.
  const base::Error ended_call = uplink::ToError(uplink::TimeoutError("RPC call canceled"));
  const base::Error limited =
      uplink::ToError(uplink::RPCError(-32000, "rate_limited", true, "slow down"));
  struct Case {
    const char* name;
    base::Context call;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"cancelled, answered as a time-out", cancelled, ended_call,
       "support_delivery_unavailable/retryable/support delivery was cancelled"},
      {"expired, answered by the controller", expired, limited,
       "support_delivery_timeout/retryable/support delivery timed out"},
      {"running, answered as a time-out", base::Background(), ended_call,
       "support_delivery_timeout/retryable/support delivery timed out"},
      {"running, answered by the controller", base::Background(), limited,
       "support_delivery_rate_limited/retryable/support delivery is rate limited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error mapped = MapDeliveryError(c.call, c.err);
    EXPECT_EQ(Outcome(base::Result<SupportSubmission>(mapped)), c.want);
    // The cause stays the call's error.
    EXPECT_TRUE(mapped.Is(c.err));
  }
  expire();
}

TEST_F(SupportComponentTest, BeforeStartTheUplinkIsUnavailable) {
  EXPECT_EQ(Outcome(component_->SendSupportDiagnostics(base::Background(), Request())),
            "support_delivery_unavailable/retryable/controller uplink is unavailable");
  ASSERT_TRUE(context_->support.Get());
  EXPECT_EQ(context_->support.Get().get(), component_.get());
}

TEST_F(SupportComponentTest, SendsTheCallAndReturnsTheSubmissionInUTC) {
  ASSERT_FALSE(component_->StartAsync());
  const auto before = base::Clock::now();
  const base::Result<SupportSubmission> sent =
      Send(base::Background(), Request(), [&](const uplink::RPCCallAction& call) {
        EXPECT_EQ(call.method, "SupportDiagnostics");
        EXPECT_EQ(call.params->dump(),
                  R"({"v":"1.0","id":"req-1","generatedAt":"2023-11-14T22:13:20.12Z",)"
                  R"("report":"AQID"})");
        // The caller's context gives no limit: the call gets 30 s.
        EXPECT_EQ(call.timeout, std::chrono::seconds(30));
        EXPECT_TRUE(call.context.Deadline());
        EXPECT_LE(*call.context.Deadline(), base::Clock::now() + std::chrono::seconds(30));
        EXPECT_GE(*call.context.Deadline(), before + std::chrono::seconds(30));
        return Reply(R"({"id":"req-1","sentAt":"2024-01-02T03:04:05.5+02:00"})");
      });
  ASSERT_EQ(Outcome(sent), "ok");
  EXPECT_EQ(base::FormatRFC3339Nano(sent->sent_at), "2024-01-02T01:04:05.5Z");
  EXPECT_EQ(sent->id, "req-1");
}

TEST_F(SupportComponentTest, MapsEveryFailure) {
  ASSERT_FALSE(component_->StartAsync());
  auto controller_error = [](std::string code, bool retryable) {
    return [code, retryable](const uplink::RPCCallAction&) -> std::optional<uplink::RPCResult> {
      return uplink::RPCResult{.result = std::nullopt,
                               .error = uplink::RPCError(-32000, code, retryable, "boom")};
    };
  };
  auto answer = [](std::string json) {
    return [json](const uplink::RPCCallAction&) { return Reply(json); };
  };
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  // Silence: the caller's deadline has passed, so the call ends without an answer.
  auto [expired, expire] = base::WithDeadline(base::Background(), base::Clock::now());
  struct Case {
    const char* name;
    base::Context ctx;
    std::function<std::optional<uplink::RPCResult>(const uplink::RPCCallAction&)> answer;
    std::string want;
  };
  const Case cases[] = {
      {"silence until the deadline",
       expired,
       {},
       "support_delivery_timeout/retryable/support delivery timed out"},
      {"cancelled",
       cancelled,
       {},
       "support_delivery_unavailable/retryable/support delivery was cancelled"},
      {"controller timeout", base::Background(), controller_error("timeout", false),
       "support_delivery_timeout/retryable/support delivery timed out"},
      {"rate limited", base::Background(), controller_error("rate_limited", false),
       "support_delivery_rate_limited/retryable/support delivery is rate limited"},
      {"no such method", base::Background(), controller_error("method_not_found", true),
       "support_delivery_not_supported/final/controller does not support diagnostics delivery"},
      {"offline", base::Background(), controller_error("destination_offline", false),
       "support_delivery_unavailable/retryable/controller uplink is unavailable"},
      {"other controller error, final", base::Background(), controller_error("internal", false),
       "support_delivery_failed/final/controller could not send the support email"},
      {"other controller error, retryable", base::Background(), controller_error("internal", true),
       "support_delivery_failed/retryable/controller could not send the support email"},
      {"mismatched id", base::Background(),
       answer(R"({"id":"req-2","sentAt":"2024-01-02T03:04:05Z"})"),
       "support_delivery_failed/retryable/controller returned a mismatched diagnostics "
       "identifier"},
      {"result not an object", base::Background(), answer(R"([1])"),
       "support_delivery_failed/retryable/decoding support response"},
      {"bad time", base::Background(), answer(R"({"id":"req-1","sentAt":"yesterday"})"),
       "support_delivery_failed/retryable/decoding support submission timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(Send(c.ctx, Request(), c.answer)), c.want);
  }
  // Any other failure of the call: the outbox is gone.
  outbox_->Close();
  EXPECT_EQ(Outcome(component_->SendSupportDiagnostics(base::Background(), Request())),
            "support_delivery_failed/retryable/support delivery failed");
}

TEST_F(SupportComponentTest, TextThatCannotBeEncodedIsRefused) {
  ASSERT_FALSE(component_->StartAsync());
  SupportRequest request = Request();
  request.text = "\xff\xfe";
  EXPECT_EQ(Outcome(component_->SendSupportDiagnostics(base::Background(), request)),
            "support_delivery_failed/final/encoding support request");
  EXPECT_EQ(outbox_->Size(), 0u);
}

TEST_F(SupportComponentTest, CleanupEmptiesOnlyItsOwnSlot) {
  component_->CleanupAsync();
  EXPECT_FALSE(context_->support.Get());
  auto other = NewComponent(context_);
  testing::Driver other_driver(other);
  ASSERT_FALSE(other->SetupAsync());
  component_ = NewComponent(context_);
  driver_.emplace(component_, outbox_);
  component_->CleanupAsync();
  EXPECT_EQ(context_->support.Get().get(), other.get());
}

}  // namespace
}  // namespace cv::component::support
