// A real runtime with the core components registered, against the test controller: a sealed
// security manifest and a domain reach "security.json", "nodecatalog.json", the Report and the
// node list; a manifest changed under its old seal is refused; a restart verifies the file again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "logging/stream.h"
#include "pkg/runtime/component/security/security_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/core_components.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle_testing.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"
#include "pkg/uplink/websocket/runtime_controller_testing.h"
#include "tests/testsupport/shell.h"

namespace cv::websocket {
namespace {

constexpr const char* kPasswordHash =
    "$2b$04$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// Three nodes, this one marked, and a user with a password hash.
base::Json ThreeNodeManifest(const std::string& third_name) {
  return base::Json::parse(R"({"id": "m1",
    "users": [{"email": "alice@example.com", "passwordHash": ")" +
                           std::string(kPasswordHash) + R"("}],
    "nodes": [{"id": "node-1", "name": "Self", "address": "100.64.0.1/32", "isSelf": true},
              {"id": "n2", "name": "Two", "address": "100.64.0.2"},
              {"id": "n3", "name": ")" +
                           third_name + R"(", "address": "100.64.0.3"}]})");
}

// Every trace line of any logger.
class TraceLines {
 public:
  TraceLines() {
    std::tie(records_, cancel_) =
        logging::SubscribeWithOptions(base::Background(), 1 << 16, logging::kTraceLevel, {});
  }
  ~TraceLines() { cancel_(); }
  int dropped = 0;
  std::vector<std::string> Take() {
    while (std::optional<logging::Record> record = records_->TryRecv()) {
      if (record->IsDropped()) ++dropped;
      if (record->level == logging::kTraceLevel) {
        lines_.push_back(record->logger + " " + record->message);
      }
    }
    return lines_;
  }

 private:
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
  std::vector<std::string> lines_;
};

class RuntimeSecurityTest : public testing::RuntimeControllerFixture {
 protected:
  void SetUp() override {
    RuntimeControllerFixture::SetUp();
    if (IsSkipped()) return;
    StartController({{"nodes", {{"node-1", true}}}, {"welcome", Welcome()}});
    ASSERT_FALSE(runtime::RegisterCoreComponents(factories_));
    ASSERT_FALSE(factories_.Register(
        "Connectivity",
        [](const std::shared_ptr<runshared::Context>& context)
            -> base::Result<std::shared_ptr<component::ComponentAsync>> {
          return std::shared_ptr<component::ComponentAsync>(component::testing::MakeFake(
              context, "Connectivity", nullptr,
              {.setup = [context](component::testing::FakeComponent&) {
                context->connectivity.Fill(
                    std::make_shared<runshared::testing::FakeConnectivity>());
                return base::Error();
              }}));
        }));
    MakeRuntime();
  }

  // seal.py's output for args.
  base::Json RunSeal(const std::string& args) {
    const testsupport::ShellResult r =
        testsupport::RunShell(std::string(runshared::testing::kPython) + " " +
                              component::security::testing::SealScript() + " " + args);
    EXPECT_EQ(r.exit_code, 0) << args;
    base::Result<base::Json> json = base::Parse(r.output);
    EXPECT_TRUE(json.ok()) << r.output;
    return json.ok() ? *json : base::Json();
  }
  base::Json SealedManifest(const base::Json& manifest) {
    runshared::testing::WriteWholeFile(Path("manifest-in.json"), manifest.dump());
    return RunSeal("manifest " + testing::kAdminKeyHex + " org-1 " + Path("manifest-in.json"));
  }

  // Starts the runtime and activates it; returns the event index of the first full-mode Report.
  std::size_t StartAndActivate() {
    const std::size_t from = controller_->EventCount();
    EXPECT_FALSE(runtime_->Start());
    auto [ctx, cancel] = Limited();
    for (;;) {
      base::Result<runshared::RegistrationInfo> info = runtime_->GetRegistrationInfo(ctx);
      if (!info.ok()) {
        ADD_FAILURE() << info.error().Message();
        break;
      }
      if (info->is_registered) break;
      std::this_thread::yield();
    }
    EXPECT_FALSE(runtime_->Activate(ctx));
    cancel();
    return Received("Report", from)["index"].get<std::size_t>();
  }

  base::Json ReadState(const std::string& name) {
    base::Result<base::Json> json = base::Parse(runshared::testing::ReadWholeFile(StatePath(name)));
    EXPECT_TRUE(json.ok()) << name;
    return json.ok() ? *json : base::Json();
  }

  TraceLines trace_;
  testing::UplinkLog security_log_{"Security"};
};

TEST_F(RuntimeSecurityTest, SealedManifestAndDomainReachFilesReportAndNodes) {
  const base::Json settings = RunSeal("settings " + testing::kAdminKeyHex + " org-1 true");
  const base::Json sealed = SealedManifest(ThreeNodeManifest("Three"));
  const std::string manifest_hash = sealed["seals"][0]["hash"].get<std::string>();
  // What the component keeps: the settings as sent and the manifest in its full form, with the
  // seals as sent.
  base::Json want_state = base::Json::parse(R"({"settings":null,"manifest":{"id":"m1",
    "users":[{"email":"alice@example.com","origin":"manual","passwordHash":")" +
                                            std::string(kPasswordHash) + R"("}],
    "nodes":[{"id":"node-1","name":"Self","origin":"manual","address":"100.64.0.1/32",
              "isSelf":true,"isIngress":false,"isEgress":false,"isRouter":false},
             {"id":"n2","name":"Two","origin":"manual","address":"100.64.0.2",
              "isIngress":false,"isEgress":false,"isRouter":false},
             {"id":"n3","name":"Three","origin":"manual","address":"100.64.0.3",
              "isIngress":false,"isEgress":false,"isRouter":false}],
    "seals":null}})");
  want_state["settings"] = settings;
  want_state["manifest"]["seals"] = sealed["seals"];
  const std::string want_security_file = want_state.dump();

  std::size_t from = StartAndActivate() + 1;
  controller_->Send(
      "request " +
      base::Json{{"security", {{"settings", settings}, {"manifest", sealed}}},
                 {"tunnelInterface", {{"address", "100.64.0.1/10"}, {"domain", ".Example.COM.."}}}}
          .dump());
  base::Json report = Received("Report", from);
  while (!report["params"]["properties"].contains("security") ||
         !report["params"]["properties"]["security"].contains("manifest")) {
    report = Received("Report", report["index"].get<std::size_t>() + 1);
  }
  const base::Json& properties = report["params"]["properties"];
  EXPECT_EQ(
      properties["security"].dump(),
      base::Json({{"settings", settings}, {"manifest", {{"id", "m1"}, {"seals", sealed["seals"]}}}})
          .dump());
  EXPECT_EQ(properties["tunnelInterface"]["domain"], "example.com");
  EXPECT_EQ(base::Json(ReadState("security.json")).dump(), want_security_file);
  EXPECT_EQ(ReadState("nodecatalog.json").dump(),
            R"({"favoriteNodeIds":[],"domain":"example.com"})");

  // The node list holds this node only (no connectivity to the others); the catalog has all
  // three with their FQDNs.
  {
    auto [ctx, cancel] = Limited();
    base::Result<runtime::NodesPage> page = runtime_->GetNodes(ctx, "", false, 0, 100);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    std::vector<std::string> listed;
    for (const runshared::Node& n : page->nodes) {
      listed.push_back(n.serial + " " + n.fqdn + " " + n.address + (n.is_self ? " self" : ""));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"node-1 self.example.com 100.64.0.1 self"}));
    cancel();
    std::shared_ptr<runshared::NodeCatalogService> catalog = context_->node_catalog.Get();
    ASSERT_TRUE(catalog);
    std::vector<std::string> nodes;
    for (const runshared::NodeCatalogEntry& e : catalog->Snapshot().nodes) {
      nodes.push_back(e.node_id + " " + e.fqdn + " " + e.address + (e.is_self ? " self" : ""));
    }
    EXPECT_EQ(nodes, (std::vector<std::string>{"n2 two.example.com 100.64.0.2",
                                               "n3 three.example.com 100.64.0.3",
                                               "node-1 self.example.com 100.64.0.1 self"}));
  }

  // A renamed node under the old seal is refused; the next Report (a new domain) keeps the seals.
  base::Json renamed = ThreeNodeManifest("Renamed");
  renamed["seals"] = sealed["seals"];
  from = controller_->EventCount();
  controller_->Send(
      "request " +
      base::Json{{"security", {{"settings", settings}, {"manifest", renamed}}},
                 {"tunnelInterface", {{"address", "100.64.0.1/10"}, {"domain", "other.example"}}}}
          .dump());
  security_log_.Await("error Invalid manifest: hash mismatch: received \"" + manifest_hash +
                      "\", computed \"");
  report = Received("Report", from);
  while (report["params"]["properties"]["tunnelInterface"]["domain"] != "other.example") {
    report = Received("Report", report["index"].get<std::size_t>() + 1);
  }
  EXPECT_EQ(report["params"]["properties"]["security"]["manifest"]["seals"], sealed["seals"]);
  EXPECT_EQ(base::Json(ReadState("security.json")).dump(), want_security_file);

  // A restart verifies the stored pair again and writes the file anew (compact, unknown key gone).
  StopRuntime();
  base::Json loose = ReadState("security.json");
  loose["unknown"] = 1;
  runshared::testing::WriteWholeFile(StatePath("security.json"), loose.dump(2));
  const int imported_before = security_log_.Count("debug Imported manifest (seal: [");
  const int saved_before = security_log_.Count("debug State saved successfully");
  MakeRuntime();
  ASSERT_FALSE(runtime_->Start());
  security_log_.Await("debug Imported manifest (seal: [", imported_before + 1);
  security_log_.Await("debug State saved successfully", saved_before + 1);
  EXPECT_EQ(runshared::testing::ReadWholeFile(StatePath("security.json")), want_security_file);

  // The traced Request and saved states mention the user, never its password hash (the seals'
  // hashes are no secret: they go back in every Report).
  const std::vector<std::string> traces = trace_.Take();
  EXPECT_EQ(trace_.dropped, 0);
  EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [](const std::string& line) {
    return line.find("alice@example.com") != std::string::npos;
  }));
  for (const std::string& line : traces) {
    EXPECT_EQ(line.find(kPasswordHash), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace cv::websocket
