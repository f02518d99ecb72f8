#include "pkg/runtime/component/l4gw/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "logging/stream.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/runtime/component/l4gw/gateway_rest.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "tests/support/l4gw/driver.h"

namespace cv::component::l4gw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kKey = "s3cret-gateway-key";
constexpr const char* kOrg = "org-l4";
constexpr const char* kSerial = "node-l4gw";
const std::string kAdminKeyHex(64, 'b');

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "METHOD path" of each request.
std::vector<std::string> Lines(const std::vector<base::Json>& requests) {
  std::vector<std::string> lines;
  for (const base::Json& r : requests) {
    lines.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  }
  return lines;
}

class L4gwTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logging::InitLogger({logging::WithLevel(logging::kFatalLevel)}); }

  void SetUp() override {
    if (!cryptography::testing::HavePythonCryptography() ||
        !cryptography::testing::IsExecutable(runshared::testing::kOpenssl)) {
      GTEST_SKIP() << "openssl or /usr/bin/python3 with the cryptography module is missing";
    }
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(dir_.path(), kSerial));
    base::Result<std::unique_ptr<testl4gw::TestGateway>> gateway = testl4gw::TestGateway::Start();
    ASSERT_TRUE(gateway.ok()) << gateway.error().Message();
    gateway_ = std::move(*gateway);
    std::tie(trace_, cancel_trace_) =
        logging::SubscribeWithOptions(base::Background(), 8192, logging::kTraceLevel, {});
  }
  void TearDown() override {
    component_.reset();
    if (cancel_trace_) cancel_trace_();
  }

  system::SystemCfg Cfg() const {
    system::SystemCfg cfg;
    cfg.l4gw = gateway_->BaseURL();
    cfg.l4gw_api_key = kKey;
    return cfg;
  }

  // A registered node's context over dir_ and its component.
  void Make(system::SystemCfg cfg, NewGatewayFunc new_gateway = {}) {
    component_.reset();
    auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg,
                                         runshared::testing::PathsIn(dir_.path()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    const testsupport::ShellResult r = cryptography::testing::RunControllerEncrypt(
        context_->identity_keys->PublicKey().Hex() + " " + kSerial + " adminKey " + kAdminKeyHex);
    ASSERT_EQ(r.exit_code, 0);
    msg::Product product;
    product.vendor_id = "corva";
    product.product_id = "ob-test";
    product.model = "m1";
    product.role = "node";
    ASSERT_FALSE(context_->registration().MarkRegistered(
        {kOrg, "Org L4"}, base::Base64Encode(cryptography::testing::HexToBytes(r.output)),
        product));
    component_ = NewComponent(context_, std::move(new_gateway));
  }

  std::filesystem::path StateFile() const {
    return std::filesystem::path(context_->paths.state_dir) / "l4gw.json";
  }

  static msg::PortMappingRequest Mapping(std::string id, std::string service,
                                         std::uint16_t public_port, std::uint16_t private_port,
                                         bool activate = true) {
    msg::PortMappingRequest m;
    m.id = std::move(id);
    m.node_name = "node-a";
    m.node_serial = "serial-a";
    m.service_name = std::move(service);
    m.activate = activate;
    m.protocol = "tcp";
    m.private_ip = "10.0.0.8";
    m.private_port = private_port;
    m.public_port = public_port;
    m.signature = Sign(m.private_ip, m.private_port, m.protocol, m.node_serial);
    return m;
  }
  static std::string Sign(const std::string& address, std::uint16_t port,
                          const std::string& protocol, const std::string& serial) {
    const base::Bytes admin = cryptography::testing::HexToBytes(kAdminKeyHex);
    cryptography::KeyBytes bytes{};
    std::copy(admin.begin(), admin.end(), bytes.begin());
    const cryptography::OrganizationCipher cipher(kOrg, serial, cryptography::Key(bytes));
    return cipher.SignPortMapping(address, port, protocol)->Base64();
  }

  static msg::Request Request(msg::NullableList<msg::PortMappingRequest> mappings,
                              std::string address = "100.64.0.5/10") {
    msg::Request request;
    request.tunnel_interface.emplace();
    request.tunnel_interface->address = std::move(address);
    request.l4_gateway.emplace();
    request.l4_gateway->port_mappings = std::move(mappings);
    return request;
  }

  void Start() { ASSERT_FALSE(component_->StartAsync()); }
  void Update(const msg::Request& request) {
    auto done = std::make_shared<Completion>(1);
    component_->UpdateAsync(std::make_shared<const msg::Request>(request), done);
    done->Wait();
  }
  base::Json Report() {
    auto report = std::make_shared<ReportCollection>();
    auto done = std::make_shared<Completion>(1);
    component_->GetReportAsync(report, done);
    done->Wait();
    base::Json j = base::Json(report->document)["l4Gateway"]["portMappings"];
    return j;
  }
  // The statuses and public ports of the report, in its order.
  std::vector<std::string> ReportedStatuses() {
    std::vector<std::string> out;
    for (const base::Json& m : Report()) {
      out.push_back(std::to_string(m["publicPort"].get<int>()) + " " +
                    m["status"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    while (std::optional<logging::Record> r = trace_->TryRecv()) lines.push_back(r->message);
    return lines;
  }

  cryptography::testing::TempDir dir_;
  std::unique_ptr<testl4gw::TestGateway> gateway_;
  std::shared_ptr<runshared::Context> context_;
  std::shared_ptr<Component> component_;
  base::ChanPtr<logging::Record> trace_;
  base::CancelFunc cancel_trace_;
};

TEST_F(L4gwTest, AddsEachActiveMappingWithItsExactBodyAndTheKeyAndReportsByPublicPort) {
  ASSERT_NO_FATAL_FAILURE(Make(Cfg()));
  EXPECT_EQ(Report(), base::Json::array());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_THAT(Lines(gateway_->Requests()), ElementsAre("DELETE /api/v1/port-mappings"));

  // Signatures take a fresh nonce each: the list is made once.
  const std::vector mappings{Mapping("m-http", "http", 80, 8080), Mapping("m-ssh", "ssh", 22, 22),
                             Mapping("m-off", "web", 21, 8081, /*activate=*/false),
                             Mapping("m-https", "https", 443, 8443)};
  Update(Request(mappings));
  const std::vector<base::Json> requests = gateway_->Requests();
  EXPECT_THAT(Lines(requests),
              ElementsAre("GET /api/v1/health", "POST /api/v1/port-mappings",
                          "POST /api/v1/port-mappings", "POST /api/v1/port-mappings"));
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]["body"].dump(),
            R"({"serviceName":"http","protocol":"tcp","localPrivateIp":"100.64.0.5",)"
            R"("privateIp":"10.0.0.8","privatePort":8080,"publicPort":80})");
  EXPECT_EQ(requests[3]["body"]["serviceName"], "https");
  for (const base::Json& r : requests) {
    EXPECT_EQ(r["apiKey"], kKey);
    // The cookie the gateway set on its first answer comes back.
    EXPECT_EQ(r["cookie"], "gwsession=s1");
  }

  EXPECT_THAT(ReportedStatuses(),
              ElementsAre("443 allocated", "80 allocated", "22 allocated", "21 inactive"));
  const base::Json https = Report()[0];
  EXPECT_EQ(https["publicServiceName"], "https-public");
  EXPECT_EQ(https["publicIp"], "203.0.113.7");
  EXPECT_EQ(https["nodeName"], "");
  EXPECT_EQ(https["serviceName"], "");
  EXPECT_FALSE(https.contains("error"));

  const std::string state = ReadText(StateFile());
  EXPECT_THAT(state, HasSubstr(R"("apiPortMappingID":"pm-1")"));
  EXPECT_THAT(state, HasSubstr(R"("tunnelInterfaceAddress":"100.64.0.5/10")"));
  EXPECT_THAT(state, Not(HasSubstr(kKey)));
  const std::vector<std::string> traced = TraceLines();
  EXPECT_THAT(traced, ::testing::Contains(HasSubstr("POST http://127.0.0.1:")));
  for (const std::string& line : traced) EXPECT_THAT(line, Not(HasSubstr(kKey)));

  // The same list again: nothing is sent and nothing stored.
  std::filesystem::remove(StateFile());
  Update(Request(mappings));
  EXPECT_THAT(gateway_->Requests(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(StateFile()));
}

TEST_F(L4gwTest, AnotherOrderDeletesEveryActiveMappingByIdThenAddsAgain) {
  ASSERT_NO_FATAL_FAILURE(Make(Cfg()));
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto a = Mapping("a", "http", 80, 8080);
  const auto b = Mapping("b", "http", 81, 8081);
  const auto c = Mapping("c", "http", 82, 8082, false);
  Update(Request(std::vector{a, b, c}));
  (void)gateway_->Requests();

  Update(Request(std::vector{c, b, a}));
  EXPECT_THAT(Lines(gateway_->Requests()),
              ElementsAre("GET /api/v1/health", "DELETE /api/v1/port-mappings/pm-2",
                          "DELETE /api/v1/port-mappings/pm-1", "POST /api/v1/port-mappings",
                          "POST /api/v1/port-mappings"));
  EXPECT_THAT(ReportedStatuses(), ElementsAre("82 inactive", "81 allocated", "80 allocated"));
}

TEST_F(L4gwTest, ANullListAsksOnlyTheHealthAndStoresTheState) {
  ASSERT_NO_FATAL_FAILURE(Make(Cfg()));
  ASSERT_NO_FATAL_FAILURE(Start());
  (void)gateway_->Requests();
  Update(Request(std::nullopt));
  EXPECT_THAT(Lines(gateway_->Requests()), ElementsAre("GET /api/v1/health"));
  EXPECT_THAT(ReadText(StateFile()), HasSubstr(R"("portMappings":[])"));
  EXPECT_EQ(Report(), base::Json::array());
}

TEST_F(L4gwTest, SignaturesDecideWhatReachesTheGateway) {
  struct Case {
    std::string name;
    std::string signature;
    bool skip;
    bool posted;
    std::string error;  // of a failed mapping
  };
  const std::string other = Sign("10.0.0.8", 9999, "tcp", "serial-a");
  const Case cases[] = {
      {"valid", Mapping("v", "http", 80, 8080).signature, false, true, ""},
      {"not base64", "not base64!", false, false, "illegal base64"},
      {"not base64, check skipped", "not base64!", true, false, "illegal base64"},
      {"other data", other, false, false, "invalid signature"},
      {"other data, check skipped", other, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::SystemCfg cfg = Cfg();
    cfg.skip_signature_check = c.skip;
    ASSERT_NO_FATAL_FAILURE(Make(cfg));
    ASSERT_NO_FATAL_FAILURE(Start());
    msg::PortMappingRequest m = Mapping("m", "http", 80, 8080);
    m.signature = c.signature;
    Update(Request(std::vector{m}));
    std::vector<std::string> lines = Lines(gateway_->Requests());
    const bool posted =
        std::find(lines.begin(), lines.end(), "POST /api/v1/port-mappings") != lines.end();
    EXPECT_EQ(posted, c.posted);
    const base::Json reported = Report()[0];
    EXPECT_EQ(reported["status"], c.posted ? "allocated" : "failed");
    if (!c.posted) {
      EXPECT_THAT(reported["error"].get<std::string>(), HasSubstr(c.error));
    }
    ASSERT_NO_FATAL_FAILURE(component_->StopAsync());
    std::filesystem::remove(StateFile());
  }
}

TEST_F(L4gwTest, AFallingUptimeClearsTheGatewayOnceAndTheRebuildRemovesNothing) {
  ASSERT_NO_FATAL_FAILURE(Make(Cfg()));
  ASSERT_NO_FATAL_FAILURE(Start());
  Update(Request(std::vector{Mapping("a", "http", 80, 8080)}));
  (void)gateway_->Requests();
  gateway_->Send("uptime 50");
  Update(Request(std::vector{Mapping("a", "http", 80, 8080), Mapping("b", "http", 81, 8081)}));
  EXPECT_THAT(Lines(gateway_->Requests()),
              ElementsAre("GET /api/v1/health", "DELETE /api/v1/port-mappings",
                          "POST /api/v1/port-mappings", "POST /api/v1/port-mappings"));
}

TEST_F(L4gwTest, ARestartClearsTheGatewayOnceAndAddsTheStoredActiveMappings) {
  ASSERT_NO_FATAL_FAILURE(Make(Cfg()));
  ASSERT_NO_FATAL_FAILURE(Start());
  Update(Request(std::vector{Mapping("a", "http", 80, 8080), Mapping("b", "ssh", 22, 22, false),
                             Mapping("c", "https", 443, 8443)}));
  component_->StopAsync();
  (void)gateway_->Requests();

  ASSERT_NO_FATAL_FAILURE(Make(Cfg()));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<base::Json> requests = gateway_->Requests();
  EXPECT_THAT(Lines(requests),
              ElementsAre("DELETE /api/v1/port-mappings", "POST /api/v1/port-mappings",
                          "POST /api/v1/port-mappings"));
  ASSERT_EQ(requests.size(), 3u);
  // The stored address goes without its prefix length.
  EXPECT_EQ(requests[1]["body"]["localPrivateIp"], "100.64.0.5");
  EXPECT_THAT(ReportedStatuses(), ElementsAre("443 allocated", "80 allocated", "22 inactive"));
}

TEST_F(L4gwTest, GatewayAnswersAndFailuresAsRecordedOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> commands;  // before the second update
    std::string add_error;              // of the added mapping; empty: allocated
    std::string logged;                 // a line logged at error level, or empty for none
  };
  const Case cases[] = {
      {"refused addition",
       {"status POST /api/v1/port-mappings 500"},
       "500 Internal Server Error",
       "Could not add entry b: tcp/81 -> tcp/10.0.0.8:8081: 500 Internal Server Error"},
      {"not JSON", {"plain"}, "unknown error", "Could not add entry b"},
      {"removal of a gone entry", {"status DELETE /api/v1/port-mappings/pm-1 404"}, "", ""},
      {"refused removal",
       {"status DELETE /api/v1/port-mappings/pm-1 500"},
       "",
       "Could not remove entry a: tcp/80 -> tcp/10.0.0.8:8080: 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::unique_ptr<testl4gw::TestGateway>> fresh = testl4gw::TestGateway::Start();
    ASSERT_TRUE(fresh.ok());
    gateway_ = std::move(*fresh);
    ASSERT_NO_FATAL_FAILURE(Make(Cfg()));
    std::filesystem::remove(StateFile());
    component::testing::LogLines lines;
    ASSERT_NO_FATAL_FAILURE(Start());
    Update(Request(std::vector{Mapping("a", "http", 80, 8080)}));
    for (const std::string& command : c.commands) gateway_->Send(command);
    Update(Request(std::vector{Mapping("b", "http", 81, 8081)}));
    const base::Json reported = Report()[0];
    if (c.add_error.empty()) {
      EXPECT_EQ(reported["status"], "allocated");
    } else {
      EXPECT_EQ(reported["status"], "failed");
      EXPECT_EQ(reported["error"], c.add_error);
    }
    std::vector<std::string> errors = lines.Matching("| ERROR |");
    if (c.logged.empty()) {
      EXPECT_THAT(errors, IsEmpty());
    } else {
      EXPECT_THAT(errors, ElementsAre(HasSubstr(c.logged)));
    }
    component_->StopAsync();
  }
}

TEST_F(L4gwTest, AStalledGatewayFailsTheMappingAtTheLimit) {
  ASSERT_NO_FATAL_FAILURE(Make(Cfg(), [](const std::string& url, const std::string& key) {
    return std::make_unique<GatewayRest>(url, key, std::chrono::milliseconds(200));
  }));
  ASSERT_NO_FATAL_FAILURE(Start());
  gateway_->Send("stall");
  Update(Request(std::vector{Mapping("a", "http", 80, 8080)}));
  // The health request timed out too, which counts as "down" and changes nothing.
  const base::Json reported = Report()[0];
  EXPECT_EQ(reported["status"], "failed");
  EXPECT_THAT(reported["error"].get<std::string>(), HasSubstr("timed out after 200ms"));
}

TEST_F(L4gwTest, AnEmptyKeySendsNoHeaderAndAKeyInClearTextOffLoopbackIsWarnedOnce) {
  system::SystemCfg cfg = Cfg();
  cfg.l4gw_api_key.clear();
  ASSERT_NO_FATAL_FAILURE(Make(cfg));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<base::Json> requests = gateway_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["apiKey"].is_null());
  component_->StopAsync();

  // The setting names another host; the requests still go to the test gateway.
  cfg = Cfg();
  cfg.l4gw = "http://192.0.2.10:8000";
  const std::string local = Cfg().l4gw;
  component::testing::LogLines lines;
  ASSERT_NO_FATAL_FAILURE(Make(cfg, [local](const std::string&, const std::string& key) {
    return std::make_unique<GatewayRest>(local + "/api/v1", key);
  }));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::string> warned = lines.Matching("without encryption");
  EXPECT_THAT(warned, ElementsAre("L4GW | WARN | The layer-4 gateway API key is sent without "
                                  "encryption to http://192.0.2.10:8000"));
  for (const std::string& line : warned) EXPECT_THAT(line, Not(HasSubstr(kKey)));
}

TEST_F(L4gwTest, TheBuiltinGatewayFailsEveryStartAndAnEmptySettingMakesNoComponent) {
  system::SystemCfg cfg = Cfg();
  cfg.l4gw = "builtin";
  cfg.public_ip = "203.0.113.1";
  ASSERT_NO_FATAL_FAILURE(Make(cfg));
  base::Error err = component_->StartAsync();
  EXPECT_THAT(err.Message(), HasSubstr("builtin layer-4 gateway not supported on this platform"));

  FactoryList factories;
  ASSERT_FALSE(Register(factories));
  ASSERT_EQ(factories.Factories().size(), 1u);
  EXPECT_EQ(factories.Factories()[0].name, "L4GW");
  cfg.l4gw.clear();
  ASSERT_NO_FATAL_FAILURE(Make(cfg));
  base::Result<std::shared_ptr<ComponentAsync>> made =
      factories.Factories()[0].create_component(context_);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, nullptr);
}

TEST(EscapePathSegmentTest, AnIdIsOneSegment) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"pm-1", "pm-1"}, {"a/b", "a%2Fb"}, {"a b?c#d", "a%20b%3Fc%23d"},
      {"..", "%2E%2E"}, {".", "%2E"},     {"100%", "100%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(EscapePathSegment(c.id), c.want);
  }
}

}  // namespace
}  // namespace cv::component::l4gw
