// The uplink in a namespace with two underlay routes to the controller: it binds to the route
// that wins and reconnects over the other when that route goes away.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platnet/underlay_lab.h"
#include "pkg/uplink/websocket/session_testing.h"
#include "pkg/uplink/websocket/websocket.h"
#include "tests/support/controller/driver.h"

namespace cv::websocket {
namespace {

class ControllerLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    base::Result<platnet::UnderlayLab> built = platnet::BuildUnderlayLab("upl");
    ASSERT_TRUE(built.ok()) << built.error().Message();
    lab_ = std::move(built).value();
    auto context = testing::NewTestContext(dir_.path(), "node-1");
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    ASSERT_FALSE(testcontroller::MakeServerCertificates(dir_.path().string(), "IP:198.51.100.10"));
    setenv("SSL_CERT_FILE", Path("ca.pem").c_str(), 1);
    logging::SetLevel(logging::kTraceLevel);
  }
  void TearDown() override {
    // Threads that live in the namespaces end before them.
    if (uplink_) uplink_->Stop("test over");
    uplink_.reset();
    if (manager_) manager_->Stop();
    manager_.reset();
    controller_.reset();
    unsetenv("SSL_CERT_FILE");
    logging::SetLevel(logging::kInfoLevel);
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  runshared::testing::TempDir dir_;
  platnet::UnderlayLab lab_;
  std::shared_ptr<runshared::Context> context_;
  std::shared_ptr<platnet::Manager> manager_;
  std::unique_ptr<testcontroller::TestController> controller_;
  std::shared_ptr<uplink::Uplink> uplink_;
  testing::UplinkLog log_;
};

TEST_F(ControllerLabTest, ALostUnderlayRouteReconnectsOverTheNextOne) {
  runshared::testing::WriteWholeFile(Path("scenario.json"), R"({"nodes": {"node-1": true}})");
  testcontroller::ControllerOptions options;
  options.listen = "198.51.100.10:0";
  options.cert = Path("server.pem");
  options.key = Path("server.key");
  options.client_ca = Path("node.cert");
  options.scenario = Path("scenario.json");
  options.netns = lab_.far->name();
  auto controller = testcontroller::TestController::Start(options);
  ASSERT_TRUE(controller.ok()) << controller.error().Message();
  controller_ = std::move(*controller);

  auto notifications = base::MakeChan<uplink::Notification>(64);
  base::Error entered = lab_.near->Run([&] {
    manager_ = platnet::NewManagerWindows(platnet::DefaultConfig());
    EXPECT_TRUE(manager_->Start(base::Background()).ok());
    Options uplink_options;
    uplink_options.manager = manager_;
    uplink_ = New(fmt::format("wss://198.51.100.10:{}/hub", controller_->port()), context_,
                  logging::NewInstanceLogger("Uplink", "Work"), uplink_options);
    uplink_->RegisterObserver(notifications);
    uplink_->Start(std::string(msg::kConnectionModeFull));
  });
  ASSERT_FALSE(entered) << entered.Message();

  base::Result<base::Json> first = controller_->Await("accept");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE((*first)["peer"].get<std::string>().starts_with("10.2.0.2:"));
  log_.Await("Controller socket bound to underlay route: wan1 src=10.2.0.2 gw=10.2.0.1");

  const std::size_t from = controller_->EventCount();
  ASSERT_TRUE(lab_.near->Ip("route del default via 10.2.0.1 dev wan1 metric 50").ok());
  log_.Await("Underlay route to controller changed: ");
  EXPECT_TRUE(log_.Contains("-> wan0 src=10.1.0.2 gw=10.1.0.1; reconnecting"));
  base::Result<base::Json> next = controller_->Await("accept", from);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE((*next)["peer"].get<std::string>().starts_with("10.1.0.2:"));
  log_.Await("Controller socket bound to underlay route: wan0 src=10.1.0.2 gw=10.1.0.1");
  // Up again: the hello is answered with Welcome on the new connection.
  ASSERT_TRUE(controller_->Await("sent", (*next)["index"].get<std::size_t>(), "Welcome").ok());
}

}  // namespace
}  // namespace cv::websocket
