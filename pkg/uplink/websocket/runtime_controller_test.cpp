// A real runtime, with the component registry and one test component, over the real uplink
// against the test controller: registration, activation, reports and status, a request, calls
// both ways and unregistration.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/registration_state.h"
#include "pkg/runtime/runtime.h"
#include "pkg/uplink/websocket/runtime_controller_testing.h"
#include "pkg/uplink/websocket/session_testing.h"
#include "tests/support/controller/driver.h"

namespace cv::websocket {
namespace {

// What the test component keeps of the last request: its "debug" and "software" sections.
struct Echoed {
  std::mutex mu;
  std::optional<msg::DebugRequest> debug;
  std::optional<msg::SoftwareRequest> software;
};

class RuntimeControllerTest : public testing::RuntimeControllerFixture {
 protected:
  void SetUp() override {
    RuntimeControllerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The controller knows node-1, not registered yet, and answers the node's "Echo.Back" calls.
    StartController({{"nodes", {{"node-1", false}}},
                     {"unregister", "wait"},
                     {"methods", {{"Echo.Back", {{"result", {{"back", true}}}}}}},
                     {"welcome", Welcome()}});
    if (HasFatalFailure()) return;
    ASSERT_FALSE(factories_.Register(
        "TestEcho",
        [this](const std::shared_ptr<runshared::Context>& context)
            -> base::Result<std::shared_ptr<component::ComponentAsync>> {
          auto made = component::testing::MakeFake(context, "TestEcho", nullptr, EchoHooks());
          component_ = made;
          return std::shared_ptr<component::ComponentAsync>(made);
        }));
    MakeRuntime();
  }

  // Owns "Test.Echo" (answers with its params); keeps the request's "debug" and "software" and
  // reports them back; saving its state tells the runtime that the report changed.
  component::testing::FakeHooks EchoHooks() {
    return {
        .setup =
            [](component::testing::FakeComponent& c) {
              return c.RegisterUplinkMethod(
                  "Test.Echo", [](const base::Context&, const msg::RawMessage& params) {
                    uplink::RPCResult result;
                    result.result = params;
                    return result;
                  });
            },
        .update =
            [this](component::testing::FakeComponent& c, const msg::Request& request) {
              {
                std::lock_guard lock(echoed_.mu);
                echoed_.debug = request.debug;
                echoed_.software = request.software;
              }
              c.SetState({});
            },
        .report =
            [this](component::testing::FakeComponent&, msg::Report& report) {
              std::lock_guard lock(echoed_.mu);
              report.debug = echoed_.debug;
              report.software = echoed_.software;
            },
    };
  }

  bool RegistrationFileExists() const {
    return std::filesystem::exists(StatePath(runshared::kRegistrationStateFile));
  }

  std::weak_ptr<component::testing::FakeComponent> component_;
  Echoed echoed_;
};

TEST_F(RuntimeControllerTest, RegisterActivateReportRequestCallsAndUnregister) {
  ASSERT_FALSE(runtime_->Start());
  ASSERT_TRUE(controller_->Await("accept").ok());
  const base::Json hello = Received("ClientHello", 0);
  EXPECT_EQ(hello["params"]["connectionMode"], "registrationCheck");

  // Not registered: the controller's Wait, then a second one, are two info lines and one change
  // of the uplink's state.
  uplink_log_.Await("info This node is not registered yet");
  controller_->Send(R"(send {"jsonrpc":"2.0","method":"Wait","params":{"v":"1.0"}})");
  uplink_log_.Await("info This node is not registered yet", 2);
  EXPECT_EQ(uplink_log_.Count("-> State Unregistered"), 1);
  EXPECT_FALSE(RegistrationFileExists());
  // The QR code of the unregistered node, printed as it entered that state.
  base::Result<runshared::RegistrationInfo> unregistered = [&] {
    auto [ctx, cancel] = Limited();
    base::Result<runshared::RegistrationInfo> info = runtime_->GetRegistrationInfo(ctx);
    cancel();
    return info;
  }();
  ASSERT_TRUE(unregistered.ok());
  ASSERT_TRUE(unregistered->image_text);
  const std::string qr_line =
      unregistered->image_text->data.substr(0, unregistered->image_text->data.find('\n'));
  ASSERT_FALSE(qr_line.empty());
  runtime_log_.Await("info " + qr_line);
  const int qr_printed = runtime_log_.Count("info " + qr_line);

  // Registered: the Welcome writes "reg.json".
  controller_->Send("register node-1");
  uplink_log_.Await("This node is registered with organization 'Test Org'");
  {
    auto [ctx, cancel] = Limited();
    for (;;) {
      base::Result<runshared::RegistrationInfo> info = runtime_->GetRegistrationInfo(ctx);
      ASSERT_TRUE(info.ok()) << info.error().Message();
      if (info->is_registered) break;
      std::this_thread::yield();
    }
    cancel();
  }
  EXPECT_TRUE(RegistrationFileExists());

  // Activated: a full-mode connection, Welcome, the first Report and Status 2, then 3 and 4.
  const std::size_t activated = controller_->EventCount();
  {
    auto [ctx, cancel] = Limited();
    ASSERT_FALSE(runtime_->Activate(ctx));
    cancel();
  }
  EXPECT_EQ(Received("ClientHello", activated)["params"]["connectionMode"], "full");
  ASSERT_TRUE(controller_->Await("sent", activated, "\"method\":\"Welcome\"").ok());
  const base::Json first_report = Received("Report", activated);
  EXPECT_EQ(first_report["params"]["properties"], base::Json::object());
  std::size_t from = activated;
  for (int want : {2, 3, 4}) {
    const base::Json status = Received("Status", from);
    EXPECT_EQ(status["params"]["i"], want);
    from = status["index"].get<std::size_t>() + 1;
  }

  // A request: the component's echo comes back in a Report.
  controller_->Send(
      R"(request {"debug":{"preventDirectLink":true},"software":{"registry":"r.example","username":"u","password":"p","images":null}})");
  const base::Json echo = Received("Report", first_report["index"].get<std::size_t>() + 1);
  EXPECT_EQ(
      echo["params"]["properties"].dump(),
      R"({"software":{"registry":"r.example","username":"u","password":"p","images":null},"debug":{"preventDirectLink":true}})");

  // The controller calls the component's method; the reply carries its params.
  from = controller_->EventCount();
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  controller_->Send(R"(call Test.Echo {"x":1} )" + id);
  base::Result<base::Json> reply = controller_->Await("message", from, id);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["text"], R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"x":1}})");

  // The component calls the controller through the runtime.
  std::shared_ptr<component::testing::FakeComponent> component = component_.lock();
  ASSERT_TRUE(component);
  {
    auto [ctx, cancel] = Limited();
    base::Result<msg::RawMessage> back =
        component->CallUplink(ctx, "Echo.Back", base::Json::object());
    cancel();
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, base::Json::parse(R"({"back":true})"));
  }
  component.reset();

  // Unregistered: the controller's Wait removes "reg.json" and the QR code is printed again.
  {
    auto [ctx, cancel] = Limited();
    ASSERT_FALSE(runtime_->Unregister(ctx));
    cancel();
  }
  EXPECT_FALSE(RegistrationFileExists());
  runtime_log_.Await("info " + qr_line, qr_printed + 1);
  EXPECT_TRUE(uplink_log_.Contains("info This node is unregistered"));
}

}  // namespace
}  // namespace cv::websocket
