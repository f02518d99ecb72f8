#include "pkg/uplink/uplink.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace cv::uplink {
namespace {

// An uplink that answers every outbound call at once and records replies, as a connection does
// with the actions components hand it.
class AnsweringUplink : public Uplink {
 public:
  void HandleRPCAction(RPCAction action) override {
    if (auto* call = std::get_if<RPCCallAction>(&action)) {
      RPCResult result;
      if (call->method == "SupportDiagnostics") {
        result.result = base::Json{{"id", "r-1"}};
      } else {
        result.error = MethodNotFoundError("Uplink RPC method is unavailable");
      }
      call->response->TrySend(std::move(result));
    } else {
      replies.push_back(std::get<RPCReplyAction>(std::move(action)));
    }
  }
  bool IsUp() const override { return true; }
  void RegisterObserver(base::ChanPtr<Notification> queue) override {
    queue->TrySend(NotificationStateChanged{7, "Up"});
  }
  void UnregisterObserver(const base::ChanPtr<Notification>&) override {}
  void SendReport(const msg::Report&) override {}
  void SendStatus(const msg::Status&) override {}
  void Start(const msg::ConnectionMode&) override {}
  std::string State() const override { return "Up"; }
  void Stop(std::string_view) override {}
  void SystemReady(std::uint64_t, const msg::Report&, const msg::Status&) override {}
  void Unregister() override {}

  std::vector<RPCReplyAction> replies;
};

TEST(UplinkTest, CallActionsAnswerThroughTheirOwnQueue) {
  AnsweringUplink uplink;
  struct Case {
    std::string name;
    std::string method;
    bool want_result;
    std::string want_code;
  };
  const Case cases[] = {
      {"served method", "SupportDiagnostics", true, ""},
      {"unknown method", "Nope", false, "method_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = base::MakeChan<RPCResult>(1);
    uplink.HandleRPCAction(
        RPCCallAction{base::Background(), c.method, base::Json::object(), response, {}});
    std::optional<RPCResult> result = response->TryRecv();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->result.has_value(), c.want_result);
    EXPECT_EQ(result->error ? result->error->code : "", c.want_code);
  }

  uplink.HandleRPCAction(
      RPCReplyAction{7, "id-1", std::nullopt, InternalError("component stopped")});
  ASSERT_EQ(uplink.replies.size(), 1u);
  EXPECT_EQ(uplink.replies[0].error->Message(), "component stopped");
}

TEST(UplinkTest, ObserversReceiveNotifications) {
  AnsweringUplink uplink;
  auto queue = base::MakeChan<Notification>(64);
  uplink.RegisterObserver(queue);
  std::optional<Notification> notification = queue->TryRecv();
  ASSERT_TRUE(notification.has_value());
  const auto* changed = std::get_if<NotificationStateChanged>(&*notification);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->connection_id, 7u);
  EXPECT_EQ(changed->state, "Up");
}

}  // namespace
}  // namespace cv::uplink
