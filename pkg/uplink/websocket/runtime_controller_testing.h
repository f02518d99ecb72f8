// A fixture for tests of a real runtime, with the real component registry, over the real uplink
// against the test controller: identity files and certificates in a temporary directory, the
// controller started on a scenario, the runtime built over the registered factories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "logging/config.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/fake_provider_testing.h"
#include "pkg/platform/platnet/stateful_manager.h"
#include "pkg/runtime/component/registry.h"
#include "pkg/runtime/runshared/registration_state.h"
#include "pkg/runtime/runtime.h"
#include "pkg/uplink/websocket/session_testing.h"
#include "pkg/uplink/websocket/websocket.h"
#include "tests/support/controller/driver.h"

namespace cv::websocket::testing {

// The admin key the controller's Welcome seals for node-1, in hex.
inline const std::string kAdminKeyHex(64, 'a');

class RuntimeControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cryptography::testing::HavePythonCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with the cryptography module is missing";
    }
    logging::SetLevel(logging::kTraceLevel);
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(dir_.path(), "node-1"));
    ASSERT_FALSE(testcontroller::MakeServerCertificates(dir_.path().string(), "IP:127.0.0.1"));
    setenv("SSL_CERT_FILE", Path("ca.pem").c_str(), 1);
  }
  void TearDown() override {
    StopRuntime();
    unsetenv("SSL_CERT_FILE");
    logging::SetLevel(logging::kInfoLevel);
  }

  // The Welcome of organization "org-1" ("Test Org") with kAdminKeyHex sealed for this node.
  base::Json Welcome() {
    auto probe = OpenTestContext(dir_.path());
    EXPECT_TRUE(probe.ok()) << probe.error().Message();
    if (!probe.ok()) return base::Json();
    const testsupport::ShellResult sealed = cryptography::testing::RunControllerEncrypt(
        (*probe)->identity_keys->PublicKey().Hex() + " node-1 adminKey " + kAdminKeyHex);
    EXPECT_EQ(sealed.exit_code, 0);
    return {{"v", "1.0"},
            {"organizationId", "org-1"},
            {"organizationName", "Test Org"},
            {"encAdminKey", base::Base64Encode(cryptography::testing::HexToBytes(sealed.output))},
            {"product",
             {{"vendorId", "corva"},
              {"productId", "ob-test"},
              {"model", "m1"},
              {"capabilities", nullptr},
              {"role", "node"}}}};
  }

  void StartController(const base::Json& scenario) {
    runshared::testing::WriteWholeFile(Path("scenario.json"), scenario.dump());
    testcontroller::ControllerOptions options;
    options.cert = Path("server.pem");
    options.key = Path("server.key");
    options.client_ca = Path("node.cert");
    options.scenario = Path("scenario.json");
    auto controller = testcontroller::TestController::Start(options);
    ASSERT_TRUE(controller.ok()) << controller.error().Message();
    controller_ = std::move(*controller);
  }

  // A runtime over a fresh context on the same directory and the factories registered so far.
  void MakeRuntime() {
    auto context = OpenTestContext(dir_.path(), fmt::format("127.0.0.1:{}", controller_->port()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    auto provider = std::make_shared<platnet::testing::FakeProvider>();
    provider->SetRoute(base::MustParseAddr("127.0.0.1"),
                       platnet::testing::Decision("127.0.0.1", "lo", "127.0.0.1"));
    std::shared_ptr<platnet::Manager> manager =
        platnet::NewStatefulManager(provider, platnet::DefaultConfig());
    runtime::RuntimeOptions options;
    options.registry = std::make_shared<component::Registry>(factories_, component::Watchdog{});
    options.uplink_factory = [manager](const std::string& base_url,
                                       std::shared_ptr<runshared::Context> context,
                                       logging::Logger log) {
      Options uplink_options;
      uplink_options.manager = manager;
      return New(base_url, std::move(context), std::move(log), uplink_options);
    };
    runtime_ = runtime::New(context_, std::move(options));
  }
  void StopRuntime() {
    if (!runtime_) return;
    runtime_->Stop();
    runtime_->WaitStopped();
    runtime_.reset();
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string StatePath(const std::string& name) const {
    return (dir_.path() / "state" / name).string();
  }
  // The body of the next message from the node with this method from event index from on, its
  // event index under "index".
  base::Json Received(const std::string& method, std::size_t from) {
    base::Result<base::Json> event = controller_->Await(
        [&](const base::Json& e) {
          if (e.value("event", "") != "message") return false;
          base::Result<base::Json> body = base::Parse(e.value("text", ""));
          return body.ok() && body->value("method", "") == method;
        },
        from);
    EXPECT_TRUE(event.ok()) << method;
    if (!event.ok()) return base::Json();
    base::Json body = *base::Parse((*event)["text"].get<std::string>());
    body["index"] = (*event)["index"];
    return body;
  }
  // A context that ends the API call instead of letting the test hang.
  static std::pair<base::Context, base::CancelFunc> Limited() {
    return base::WithTimeout(base::Background(), kAwaitLimit);
  }

  runshared::testing::TempDir dir_;
  UplinkLog uplink_log_;
  UplinkLog runtime_log_{"Runtime"};
  std::unique_ptr<testcontroller::TestController> controller_;
  std::shared_ptr<runshared::Context> context_;
  component::FactoryList factories_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace cv::websocket::testing
