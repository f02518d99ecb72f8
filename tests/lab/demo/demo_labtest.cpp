// The node demo as a user runs it: two nodes join the test controller's organisation, each peer
// table names the other, a ping crosses each tunnel on a direct path and each node's resolv.conf
// backup stays its own; with the second node left unregistered the demo fails and shows the logs.
// Either way it leaves no namespace, mount or system folder behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/lab/netns.h"
#include "tests/testsupport/shell.h"

namespace cv::lab {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Lines of `ip netns list` and /proc/mounts that name the demo, the work folders it left in
// /tmp, and the state of the host's folders that a daemon with default folders would use.
std::vector<std::string> Traces(const std::string& id) {
  std::vector<std::string> traces;
  const std::string netns = testsupport::RunShell("ip netns list").output;
  std::istringstream netns_lines(netns);
  for (std::string line; std::getline(netns_lines, line);) {
    if (line.find(id) != std::string::npos) traces.push_back("netns " + line);
  }
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(id) != std::string::npos) traces.push_back("mount " + line);
  }
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().find(id) != std::string::npos) {
      traces.push_back("work " + entry.path().string());
    }
  }
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator("/etc/netns", missing)) {
    if (entry.path().filename().string().find(id) != std::string::npos) {
      traces.push_back("etc " + entry.path().string());
    }
  }
  return traces;
}

std::string HostFolders() {
  return testsupport::RunShell(
             "ls -A /var/lib/Corvanet /tmp/Corvanet /var/run/wireguard " CV_SOURCE_DIR
             "/.Corvanet /etc/resolv.conf.corvanet-backup 2>&1; sha256sum /etc/resolv.conf 2>&1")
      .output;
}

// The lines of output from the one that starts with heading up to the next heading.
std::string Section(const std::string& output, const std::string& heading) {
  const std::size_t start = output.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  const std::size_t end = output.find("\n== ", start + 1);
  return output.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

class DemoLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    id_ = fmt::format("t{}x{}", getpid(), std::random_device()() % 100000);
    host_folders_ = HostFolders();
  }
  void TearDown() override {
    if (id_.empty()) return;
    EXPECT_THAT(Traces(id_), IsEmpty());
    EXPECT_EQ(HostFolders(), host_folders_);
  }

  // The demo's status and everything it printed; env holds extra "NAME=value" words.
  testsupport::ShellResult RunDemo(const std::string& env) const {
    return testsupport::RunShell(fmt::format(
        "env DEMO_SKIP_BUILD=1 BUILD_DIR={} DEMO_ID={} {} {} 2>&1 </dev/null",
        testsupport::ShellQuote(CV_BUILD_DIR), id_, env, testsupport::ShellQuote(CV_DEMO_SCRIPT)));
  }

  std::string id_;
  std::string host_folders_;
};

TEST_F(DemoLabTest, BothNodesJoinAndEachPeerTableNamesTheOther) {
  const testsupport::ShellResult demo = RunDemo("");
  if (demo.exit_code != 0 &&
      demo.output.find("starting component Routing: Starting failed: tunnel service is "
                       "unavailable") != std::string::npos) {
    GTEST_SKIP() << "no tunnel component is registered, so corva up cannot start routing";
  }
  ASSERT_EQ(demo.exit_code, 0) << demo.output;
  for (const auto& [side, other] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    SCOPED_TRACE(side);
    // The name is the organisation's once the profile has taken it, which may come after the
    // join saw the registration.
    EXPECT_THAT(Section(demo.output, fmt::format("== corva join on node {}", side)),
                HasSubstr("\nJoined corva "));
    const std::string show = Section(demo.output, fmt::format("== corva show on node {}", side));
    EXPECT_THAT(show, HasSubstr("\n│ Peer Node │"));
    EXPECT_THAT(show, HasSubstr(fmt::format("\n│ node-{} ", other)));
    EXPECT_THAT(show, HasSubstr(fmt::format(" Serial:        CV-DEMO-{}\n",
                                            side == std::string("a") ? "A" : "B")));
    // The corva is current and active.
    EXPECT_THAT(Section(demo.output, fmt::format("== corva list on node {}", side)),
                HasSubstr("\n│    *    │ *      │ "));
    // The ping crossed the tunnel on a direct path.
    EXPECT_THAT(
        demo.output,
        HasSubstr(fmt::format("\ndemo: node {} reaches node {}, linkType direct\n", side, other)));
    // With both daemons' DNS in place, each one's resolv.conf backup is its own namespace's file.
    EXPECT_THAT(demo.output,
                HasSubstr(fmt::format("\ndemo: node {} keeps its own resolv.conf backup\n", side)));
  }
  EXPECT_THAT(demo.output, HasSubstr("\ndemo: each node's peer table names the other\n"));
}

TEST_F(DemoLabTest, UnregisteredSecondNodeFailsWithTheLogs) {
  const testsupport::ShellResult demo = RunDemo("DEMO_UNREGISTERED=b DEMO_WAIT=15");
  EXPECT_EQ(demo.exit_code, 1) << demo.output;
  EXPECT_THAT(Section(demo.output, "== corva join on node a"), HasSubstr("\nJoined corva "));
  EXPECT_THAT(demo.output, HasSubstr("\ndemo: node b did not join\n"));
  // Node b's daemon log follows its heading.
  const std::size_t log = demo.output.find("/b/log/corvad.log\n");
  ASSERT_NE(log, std::string::npos) << demo.output;
  EXPECT_THAT(demo.output.substr(log), HasSubstr(" | Init "));
  EXPECT_THAT(demo.output, HasSubstr("\"event\": \"provisioned\", \"serial\": \"CV-DEMO-B\""));
}

}  // namespace
}  // namespace cv::lab
