#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/runtime/component/component_core.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::component {
namespace {

using testing::FakeComponent;
using testing::FakeHooks;

// Handlers of method "Hold" wait here until the gate opens or their context ends; they answer
// "done" or "cancelled". The params name the request.
class Gate {
 public:
  uplink::RPCResult Handle(const base::Context& ctx, const msg::RawMessage& params) {
    base::DoneRegistration wake = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    ran_.insert(params->get<std::string>());
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || ctx.Done(); });
    return {base::Json(ctx.Done() ? "cancelled" : "done"), std::nullopt};
  }
  void WaitRunning(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ran_.size() >= n; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::set<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> ran_;
  bool open_ = false;
};

// One reply as "id: result" or "id: code message".
std::string ReplyText(const uplink::RPCAction& action) {
  const auto& reply = std::get<uplink::RPCReplyAction>(action);
  if (reply.error) {
    return reply.id + ": " + std::to_string(reply.error->json_rpc_code) + " " + reply.error->code +
           " " + reply.error->message + (reply.error->retryable ? " retryable" : "");
  }
  return reply.id + ": " + (reply.result ? reply.result->dump() : "none");
}

class ComponentRPCTest : public testing::ComponentTest {
 protected:
  // A started component serving "Hold" through gate_.
  void StartServing() {
    component_ = testing::MakeFake(context_, "C", nullptr, {.setup = [&](FakeComponent& c) {
                                     return c.RegisterUplinkMethod(
                                         "Hold", [&](const auto& ctx, const auto& params) {
                                           return gate_.Handle(ctx, params);
                                         });
                                   }});
    StartComponent();
  }
  void StartComponent() {
    const auto accept = [](std::string_view) { return base::Error(); };
    component_->Init({base::MakeChan<std::string>(256), outbox_, accept, accept, {}});
    ASSERT_FALSE(component_->SetupAsync());
    ASSERT_FALSE(component_->StartAsync());
  }

  // Hands the request to the component's loop and waits until the loop has handled it.
  void Dispatch(std::uint64_t connection_id, const std::string& id) {
    auto done = std::make_shared<Completion>(1);
    component_->UplinkRequestAsync({connection_id, id, "Hold", base::Json(id), std::nullopt}, done);
    done->Wait();
  }

  // The next n replies, sorted.
  std::vector<std::string> Replies(std::size_t n) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
      base::Result<uplink::RPCAction> action = outbox_->Recv(base::Background());
      if (!action.ok()) break;
      texts.push_back(ReplyText(*action));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  Gate gate_;
  base::ChanPtr<uplink::RPCAction> outbox_ = base::MakeChan<uplink::RPCAction>(128);
  std::shared_ptr<FakeComponent> component_;
};

TEST_F(ComponentRPCTest, FullQueueThrottlesAndCancelledWaitersNeverRun) {
  StartServing();
  for (int i = 1; i <= 4; ++i) Dispatch(1, std::to_string(i));
  gate_.WaitRunning(4);
  for (int i = 5; i <= 20; ++i) Dispatch(1, std::to_string(i));
  EXPECT_EQ(outbox_->Size(), 0u);

  Dispatch(1, "21");
  std::optional<uplink::RPCAction> throttled = outbox_->TryRecv();
  ASSERT_TRUE(throttled);
  EXPECT_EQ(std::get<uplink::RPCReplyAction>(*throttled).error,
            uplink::RPCError(-32000, "throttled", true, "component RPC queue is full"));

  component_->CancelUplinkRequest({1, "5"});
  component_->CancelUplinkRequest({1, "unknown"});
  component_->CancelUplinkRequest({2, "6"});  // another connection's id
  gate_.Open();
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) {
    if (i != 5) want.push_back(std::to_string(i) + ": \"done\"");
  }
  want.push_back("5: -32000 timeout RPC call canceled retryable");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Replies(20), want);
  EXPECT_FALSE(gate_.Ran().contains("5"));
  component_->StopAsync();
}

TEST_F(ComponentRPCTest, ControllerConnectionChangesCancelTheOldConnections) {
  StartServing();
  Dispatch(6, "a");
  Dispatch(6, "b");
  Dispatch(7, "c");
  Dispatch(7, "d");
  gate_.WaitRunning(4);
  component_->SetUplinkTransportState(7, "Up");
  EXPECT_EQ(Replies(2), (std::vector<std::string>{"a: \"cancelled\"", "b: \"cancelled\""}));

  // Disconnected: what runs is cancelled, what waits is answered without running.
  Dispatch(7, "e");
  Dispatch(7, "f");
  gate_.WaitRunning(6);
  Dispatch(7, "g");
  component_->SetUplinkTransportState(0, "Disconnected");
  EXPECT_EQ(Replies(5), (std::vector<std::string>{
                            "c: \"cancelled\"", "d: \"cancelled\"", "e: \"cancelled\"",
                            "f: \"cancelled\"", "g: -32000 timeout RPC call canceled retryable"}));
  EXPECT_FALSE(gate_.Ran().contains("g"));

  // A running request cancelled by itself keeps the handler's own answer.
  Dispatch(8, "h");
  gate_.WaitRunning(7);
  component_->CancelUplinkRequest({8, "h"});
  EXPECT_EQ(Replies(1), std::vector<std::string>{"h: \"cancelled\""});
  component_->StopAsync();
}

TEST_F(ComponentRPCTest, StopAwaitsTheRunningAndAnswersTheWaiting) {
  StartServing();
  for (const std::string id : {"1", "2", "3", "4"}) Dispatch(1, id);
  gate_.WaitRunning(4);
  for (const std::string id : {"5", "6", "7"}) Dispatch(1, id);

  component_->StopAsync();
  EXPECT_EQ(outbox_->Size(), 7u) << "every answer is out once the stop returns";
  EXPECT_EQ(Replies(7), (std::vector<std::string>{
                            "1: \"cancelled\"", "2: \"cancelled\"", "3: \"cancelled\"",
                            "4: \"cancelled\"", "5: -32000 internal component stopped retryable",
                            "6: -32000 internal component stopped retryable",
                            "7: -32000 internal component stopped retryable"}));
  EXPECT_EQ(gate_.Ran(), (std::set<std::string>{"1", "2", "3", "4"}));

  Dispatch(1, "8");
  EXPECT_EQ(Replies(1), std::vector<std::string>{
                            "8: -32000 destination_offline component is not started retryable"});

  // The next start serves again.
  ASSERT_FALSE(component_->StartAsync());
  gate_.Open();
  Dispatch(1, "9");
  EXPECT_EQ(Replies(1), std::vector<std::string>{"9: \"done\""});
  component_->StopAsync();
}

TEST_F(ComponentRPCTest, SlowHandlersAtAStopAreLogged) {
  testing::ManualIntervals intervals;
  std::latch entered(1);
  std::latch release(1);
  component_ =
      testing::MakeFake(context_, "C", nullptr, {.setup = [&](FakeComponent& c) {
                          return c.RegisterUplinkMethod("Stubborn", [&](const auto&, const auto&) {
                            entered.count_down();
                            release.wait();  // ignores its context
                            return uplink::RPCResult{};
                          });
                        }});
  const auto accept = [](std::string_view) { return base::Error(); };
  component_->Init({base::MakeChan<std::string>(256), outbox_, accept, accept,
                    intervals.MakeWatchdog(std::chrono::seconds(10))});
  ASSERT_FALSE(component_->SetupAsync());
  ASSERT_FALSE(component_->StartAsync());
  auto done = std::make_shared<Completion>(1);
  component_->UplinkRequestAsync({1, "s", "Stubborn", {}, std::nullopt}, done);
  done->Wait();
  entered.wait();
  (void)lines_.Take();

  std::thread runtime([&] { component_->StopAsync(); });
  // The stop's own wait for the loop and the loop's wait for the workers.
  intervals.EndIntervals(2);
  intervals.AwaitIntervals(2);  // both have warned, while the handler still runs
  release.count_down();
  runtime.join();
  std::vector<std::string> lines = lines_.Matching("after 10s");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"C | WARN | Stopping has not finished after 10s",
                                             "C | WARN | Uplink RPC handler Stubborn has not "
                                             "returned after 10s"}));
  component_.reset();  // before the intervals it waits with
}

TEST_F(ComponentRPCTest, RegistrationRefusals) {
  std::vector<std::string> asked;
  component_ = testing::MakeFake(context_, "C");
  const auto handler = [](const base::Context&, const msg::RawMessage&) {
    return uplink::RPCResult{};
  };
  const auto peer_handler = [](const base::Context&, const noderpc::PeerContext&,
                               const msg::RawMessage&) { return uplink::RPCResult{}; };
  EXPECT_EQ(component_->RegisterUplinkMethod("M", handler).Message(),
            "component C has no Uplink RPC registrar");
  EXPECT_EQ(component_->RegisterPeerMethod("P", peer_handler).Message(),
            "component C has no peer RPC registrar");

  const auto record = [&](std::string_view method) {
    asked.emplace_back(method);
    return method == "Taken" ? base::Error::New("owned elsewhere") : base::Error();
  };
  component_->Init({nullptr, outbox_, record, record, {}});
  struct Case {
    std::string name;
    std::string method;
    bool peer;
    bool with_handler;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", false, true, "invalid Uplink RPC method registration"},
      {"outbound carrier", "NodeRPC", false, true, "invalid Uplink RPC method registration"},
      {"inbound carrier", "NodeRPCRequest", false, true, "invalid Uplink RPC method registration"},
      {"no handler", "M", false, false, "invalid Uplink RPC method registration"},
      {"any other text", "any text at all", false, true, ""},
      {"first claim", "M", false, true, ""},
      {"second claim", "M", false, true, "Uplink RPC method M is already registered by C"},
      {"claimed by another", "Taken", false, true, "owned elsewhere"},
      {"peer name rule", "1x", true, true, "invalid peer RPC method registration"},
      {"peer carrier", "NodeRPC", true, true, "invalid peer RPC method registration"},
      {"peer first claim", "M", true, true, ""},
      {"peer second claim", "M", true, true, "peer RPC method M is already registered by C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err =
        c.peer ? component_->RegisterPeerMethod(
                     c.method, c.with_handler ? uplink::PeerRPCHandler(peer_handler) : nullptr)
               : component_->RegisterUplinkMethod(
                     c.method, c.with_handler ? uplink::RPCHandler(handler) : nullptr);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"any text at all", "M", "Taken", "M"}));
}

TEST_F(ComponentRPCTest, FullOutboxDropsRepliesWithAWarning) {
  outbox_ = base::MakeChan<uplink::RPCAction>(1);
  ASSERT_TRUE(outbox_->TrySend(uplink::RPCReplyAction{}));
  component_ =
      testing::MakeFake(context_, "C", nullptr, {.setup = [&](FakeComponent& c) {
                          return c.RegisterUplinkMethod(
                              "Hold", [](const auto&, const auto&) { return uplink::RPCResult{}; });
                        }});
  const auto accept = [](std::string_view) { return base::Error(); };
  component_->Init({nullptr, outbox_, accept, accept, {}});
  ASSERT_FALSE(component_->SetupAsync());
  (void)lines_.Take();
  Dispatch(1, "x");  // not started: answered at once, into the full outbox
  EXPECT_EQ(lines_.Matching("Dropping"),
            std::vector<std::string>{
                "C | WARN | Dropping Uplink RPC reply for Hold because the outbox is full"});
}

// Calls.

class ComponentCallTest : public ComponentRPCTest {
 protected:
  // The next action on the outbox, as a call.
  uplink::RPCCallAction NextCall() {
    base::Result<uplink::RPCAction> action = outbox_->Recv(base::Background());
    EXPECT_TRUE(action.ok());
    return std::get<uplink::RPCCallAction>(std::move(*action));
  }
};

TEST_F(ComponentCallTest, CallsGoOutOnlyWhileStarted) {
  std::string inside_start;
  component_ = testing::MakeFake(context_, "C", nullptr, {.start = [&](FakeComponent& c) {
                                   inside_start =
                                       c.CallUplink(base::Background(), "M", {}).error().Message();
                                   return base::Error();
                                 }});
  StartComponent();
  EXPECT_EQ(inside_start, "component Uplink RPC is unavailable");

  // Without any handler the component calls but serves nothing.
  std::optional<base::Result<msg::RawMessage>> result;
  std::thread caller([&] {
    result = component_->CallPeer(base::Background(), "n2", "m", base::Json::parse(R"({"a":1})"));
  });
  uplink::RPCCallAction call = NextCall();
  EXPECT_EQ(call.method, "NodeRPC");
  EXPECT_EQ(call.params->dump(), R"({"v":"1.0","dstNodeId":"n2","method":"m","params":{"a":1}})");
  EXPECT_EQ(call.timeout, base::Duration::zero());
  ASSERT_TRUE(call.response->TrySend({base::Json("ok"), std::nullopt}));
  caller.join();
  ASSERT_TRUE(result->ok()) << result->error().Message();
  EXPECT_EQ(**result, base::Json("ok"));

  // An error result comes back as the RPCError.
  caller = std::thread([&] { result = component_->CallUplink(base::Background(), "M", {}); });
  call = NextCall();
  ASSERT_TRUE(call.response->TrySend({{}, uplink::TimeoutError("RPC call canceled")}));
  caller.join();
  ASSERT_FALSE(result->ok());
  ASSERT_NE(result->error().As<uplink::RPCError>(), nullptr);
  EXPECT_EQ(*result->error().As<uplink::RPCError>(), uplink::TimeoutError("RPC call canceled"));

  // A call waiting for its result when the component stops ends with the start period.
  caller = std::thread([&] { result = component_->CallUplink(base::Background(), "M", {}); });
  call = NextCall();
  component_->StopAsync();
  caller.join();
  EXPECT_EQ(result->error().Message(), "context canceled");
  EXPECT_EQ(component_->CallUplink(base::Background(), "M", {}).error().Message(),
            "component Uplink RPC is unavailable");
}

TEST_F(ComponentCallTest, BadPeerCallsSendNothing) {
  component_ = testing::MakeFake(context_, "C");
  StartComponent();
  struct Case {
    std::string name;
    std::string dst;
    std::string method;
    msg::RawMessage params;
  };
  const Case cases[] = {
      {"reserved method", "n2", "NodeRPCRequest", base::Json(1)},
      {"no destination", "", "m", base::Json(1)},
      {"no params", "n2", "m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<msg::RawMessage> got =
        component_->CallPeer(base::Background(), c.dst, c.method, c.params);
    ASSERT_FALSE(got.ok());
    ASSERT_NE(got.error().As<uplink::RPCError>(), nullptr);
    EXPECT_EQ(*got.error().As<uplink::RPCError>(),
              uplink::RPCError(-32602, "invalid_request", false, "invalid peer RPC call"));
  }
  EXPECT_EQ(outbox_->Size(), 0u);

  // Text that cannot be written as JSON fails before it is sent.
  base::Result<msg::RawMessage> got =
      component_->CallPeer(base::Background(), "n2", "m", base::Json("\xff"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().As<uplink::RPCError>()->code, "internal");
  EXPECT_TRUE(got.error().Message().starts_with("encoding peer RPC call: "))
      << got.error().Message();
  EXPECT_EQ(outbox_->Size(), 0u);
  component_->StopAsync();
}

TEST_F(ComponentCallTest, CallsOnTheLoopEndAtTheirTimeout) {
  std::string timed_out;
  std::optional<base::Clock::time_point> default_deadline;
  const auto [caller_ctx, end_caller] = base::WithCancel(base::Background());
  const base::Context caller = caller_ctx;
  component_ = testing::MakeFake(
      context_, "C", nullptr, {.update = [&](FakeComponent& c, const msg::Request&) {
        // The runtime waits for this loop and never sends: the timeout ends the call.
        timed_out =
            c.CallUplinkWithOptions(base::Background(), "M", {}, {std::chrono::milliseconds(20)})
                .error()
                .Message();
        // Without a timeout of its own the call still has a deadline.
        (void)c.CallUplink(caller, "M", {});
      }});
  StartComponent();

  const auto before = base::Clock::now();
  std::thread runtime([&] {
    auto done = std::make_shared<Completion>(1);
    component_->UpdateAsync(std::make_shared<const msg::Request>(), done);
    done->Wait();
  });
  uplink::RPCCallAction first = NextCall();
  EXPECT_EQ(first.timeout, std::chrono::milliseconds(20));
  uplink::RPCCallAction second = NextCall();
  const auto after = base::Clock::now();
  ASSERT_TRUE(second.context.Deadline());
  EXPECT_GE(*second.context.Deadline(), before + kDefaultCallTimeout);
  EXPECT_LE(*second.context.Deadline(), after + kDefaultCallTimeout);
  end_caller();
  runtime.join();
  EXPECT_EQ(timed_out, "context deadline exceeded");
  component_->StopAsync();
}

}  // namespace
}  // namespace cv::component
