// The daemon as a process in a network namespace of its own, with the real single-user profiles
// manager: the console daemon, its identity fetched from the test controller in a namespace
// beside it, its log and its end on a signal; the service role on identity files written here,
// as the service manager sees it through a notification socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cmd/corvad/child_process_testing.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "tests/lab/netns.h"
#include "tests/support/controller/driver.h"
#include "tests/testsupport/shell.h"

namespace cv::corvad {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kKeyValue[] = "l4gw-key-value-never-logged";

class DaemonLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    base::Result<std::unique_ptr<lab::Netns>> ns = lab::Netns::Create("corvad");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_->Ip("link set lo up").ok());
    for (const char* sub : {"programdata", "config", "state", "log"}) {
      fs::create_directory(Path(sub));
      fs::permissions(Path(sub), fs::perms::owner_all);
    }
  }

  // The test controller in a namespace of its own behind the daemon's lan0 (the daemon dials
  // only underlay routes), with an organisation of this one node. The node stays unregistered:
  // a registered node's activation brings its connection up, which takes the tunnel.
  void StartController() {
    base::Result<std::unique_ptr<lab::Netns>> ns = lab::Netns::Create("corvad-ctl");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    controller_ns_ = std::move(*ns);
    ASSERT_FALSE(ns_->AddVeth("lan0", *controller_ns_, "lan0"));
    ASSERT_TRUE(ns_->Ip("addr add 192.0.2.2/24 dev lan0").ok());
    ASSERT_TRUE(controller_ns_->Ip("addr add 192.0.2.1/24 dev lan0").ok());
    ASSERT_FALSE(testcontroller::MakeServerCertificates(dir_.path().string(), "IP:192.0.2.1"));
    const base::Json scenario = {
        {"organization",
         {{"id", "org-lab"},
          {"name", "Lab Org"},
          {"adminKey", std::string(64, 'b')},
          {"caCert", Path("ca.pem").string()},
          {"caKey", Path("ca.key").string()},
          {"nodes", {{{"serial", kSerial}, {"name", "lab"}, {"address", "100.80.0.1"}}}}}}};
    runshared::testing::WriteWholeFile(Path("scenario.json").string(), scenario.dump());
    base::Result<std::unique_ptr<testcontroller::TestController>> controller =
        testcontroller::TestController::Start({.listen = "192.0.2.1:0",
                                               .cert = Path("server.pem").string(),
                                               .key = Path("server.key").string(),
                                               .client_ca = Path("ca.pem").string(),
                                               .scenario = Path("scenario.json").string(),
                                               .netns = controller_ns_->name()});
    ASSERT_TRUE(controller.ok()) << controller.error().Message();
    controller_ = std::move(*controller);
  }
  std::vector<std::string> ControllerFlags() const {
    return {"--controller", "192.0.2.1:" + std::to_string(controller_->port())};
  }
  std::string TrustControllerEnv() const { return "SSL_CERT_FILE=" + Path("ca.pem").string(); }

  fs::path Path(const std::string& name) const { return dir_.path() / name; }
  std::string Socket() const { return Path("corvad.sock").string(); }

  // corvad in the namespace with the folders of this test and extra arguments.
  std::unique_ptr<ChildProcess> StartDaemon(const std::vector<std::string>& extra,
                                            const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name(), CV_CORVAD};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const std::string& arg :
         {std::string("--config-dir"), Path("config").string(), std::string("--state-dir"),
          Path("state").string(), std::string("--log-dir"), Path("log").string(),
          std::string("--socket"), "unix://" + Socket()}) {
      argv.push_back(arg);
    }
    std::vector<std::string> all_env = {"PROGRAMDATA=" + Path("programdata").string()};
    all_env.insert(all_env.end(), env.begin(), env.end());
    return std::make_unique<ChildProcess>(argv, all_env, Path("daemon.out").string());
  }

  // Whether the local API answered its health route within a bound (not a measured time).
  bool AwaitHealth() const {
    for (int attempt = 0; attempt < 600; ++attempt) {
      const testsupport::ShellResult result = testsupport::RunShell(
          "curl -s -o /dev/null -w '%{http_code}' --unix-socket " +
          testsupport::ShellQuote(Socket()) + " http://localhost/api/v1/health");
      if (result.output == "200") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Whether path came to exist within a bound (not a measured time).
  static bool AwaitFile(const fs::path& path) {
    for (int attempt = 0; attempt < 600 && !fs::exists(path); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fs::exists(path);
  }

  std::vector<std::string> LogLines() const {
    std::ifstream in(Path("log") / "corvad.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static constexpr char kSerial[] = "node-lab-1";
  runshared::testing::TempDir dir_;
  std::unique_ptr<lab::Netns> ns_;
  std::unique_ptr<lab::Netns> controller_ns_;
  // Declared after its namespace: it ends first.
  std::unique_ptr<testcontroller::TestController> controller_;
};

// The message column of a log line: what follows its fourth column separator.
std::string Message(const std::string& line) {
  std::size_t at = 0;
  for (int column = 0; column < 4; ++column) {
    at = line.find(" | ", at);
    if (at == std::string::npos) return "";
    at += 3;
  }
  return line.substr(at);
}

TEST_F(DaemonLabTest, ConsoleDaemonLogsItsBannerAndEndsCleanlyOnEachStopSignal) {
  StartController();
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    fs::remove(Path("log") / "corvad.log");
    fs::remove(Path("state") / "user-settings.json");
    const std::size_t from = controller_->EventCount();
    std::vector<std::string> flags = {"--tunnel-mtu", "1200", "--log-level", "debug"};
    for (const std::string& flag : ControllerFlags()) flags.push_back(flag);
    std::unique_ptr<ChildProcess> daemon =
        StartDaemon(flags, {std::string("CV_L4GW_KEY=") + kKeyValue, TrustControllerEnv()});
    // The activation's last step records the profile as the last active one; a stop signal
    // before that ends the activation, which is fatal.
    ASSERT_TRUE(AwaitHealth()) << daemon->Output();
    ASSERT_TRUE(AwaitFile(Path("state") / "user-settings.json")) << daemon->Output();
    // The first start fetches the identity files; each start's registration check gets its
    // answer.
    ASSERT_TRUE(controller_->Await("sent", from, "\"method\":\"Wait\"").ok()) << daemon->Output();
    daemon->Signal(signal_number);
    daemon->Signal(signal_number);  // absorbed while the daemon stops
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
    // A sanitizer build reports on the daemon's output (the process ends with _exit, so only
    // what is found while it runs).
    EXPECT_THAT(daemon->Output(), Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(daemon->Output(), Not(HasSubstr("runtime error:")));

    std::vector<std::string> messages;
    for (const std::string& line : LogLines()) {
      if (line.find("| Init ") != std::string::npos) messages.push_back(Message(line));
    }
    const std::string rule(70, '=');
    const std::vector<std::string> banner_starts = {
        "configured tunnel MTU 1200 is below the IPv6 minimum MTU 1280",
        rule,
        "corvad v",
        "Branch:           ",
        "Commit:           ",
        "Build Date:       ",
        "Built By:         ",
        "Architecture:     amd64",
        "Operating System: linux",
        "Process ID:       ",
        "System Configuration: {",
        rule,
    };
    ASSERT_GE(messages.size(), banner_starts.size() + 3) << daemon->Output();
    for (std::size_t i = 0; i < banner_starts.size(); ++i) {
      EXPECT_EQ(messages[i].substr(0, banner_starts[i].size()), banner_starts[i]) << i;
    }
    const std::size_t n = messages.size();
    EXPECT_EQ(messages[n - 3], "Aborted");
    EXPECT_EQ(messages[n - 2], "Good bye");
    EXPECT_EQ(messages[n - 1], rule);

    std::ifstream in(Path("log") / "corvad.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("\"L4GWAPIKey\": \"*****\""));
    EXPECT_THAT(text.str(), Not(HasSubstr(kKeyValue)));
  }
  const base::Result<base::Json> provisioned = controller_->Await("provisioned");
  ASSERT_TRUE(provisioned.ok()) << provisioned.error().Message();
  EXPECT_EQ(provisioned->value("serial", ""), kSerial);
}

class ServiceLabTest : public DaemonLabTest {
 protected:
  void SetUp() override {
    DaemonLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(Path("config"), kSerial));
    receiver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", CV_NOTIFY_RECEIVER, NotifySocket(), Socket()},
        std::vector<std::string>{}, Path("receiver.out").string());
    ASSERT_TRUE(receiver_->AwaitOutput("listening")) << receiver_->Output();
  }
  void TearDown() override { receiver_.reset(); }

  std::string NotifySocket() const { return Path("notify.sock").string(); }
  std::unique_ptr<ChildProcess> StartService() {
    return StartDaemon({"service"}, {"NOTIFY_SOCKET=" + NotifySocket()});
  }

  std::unique_ptr<ChildProcess> receiver_;
};

TEST_F(ServiceLabTest, ReadyOnceServingAndStoppingOnSIGTERM) {
  std::unique_ptr<ChildProcess> daemon = StartService();
  ASSERT_TRUE(receiver_->AwaitOutput("health ")) << receiver_->Output() << daemon->Output();
  // The readiness came when the API already answered.
  EXPECT_THAT(receiver_->Output(), HasSubstr("state READY=1\nhealth 200\n"));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  EXPECT_TRUE(receiver_->AwaitOutput("state STOPPING=1")) << receiver_->Output();
  const std::string out = daemon->Output();
  EXPECT_EQ(out.rfind("<6>Starting service\n", 0), 0u) << out;
  EXPECT_THAT(out, HasSubstr("<6>Stopping service\n"));
  EXPECT_THAT(out, HasSubstr("Good bye"));
  EXPECT_THAT(out, Not(HasSubstr("<3>")));
}

TEST_F(ServiceLabTest, FatalStartErrorEndsTheServiceWithStatusOne) {
  std::ofstream(Socket()) << "not a socket\n";
  std::unique_ptr<ChildProcess> daemon = StartService();
  EXPECT_EQ(daemon->Wait(), 1) << daemon->Output();
  EXPECT_THAT(daemon->Output(), HasSubstr("<3>daemon error: "));
  EXPECT_THAT(receiver_->Output(), Not(HasSubstr("READY=1")));
}

}  // namespace
}  // namespace cv::corvad
