#include "pkg/profiles/status_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/test_capture.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::profiles {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUserUid = 61001;

// The log lines of the capture without their time, level and name columns: "LEVEL | message".
std::vector<std::string> Messages(const std::string& console) {
  std::vector<std::string> out;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    const std::size_t level = line.find("| ");
    const std::size_t message = line.rfind(" | ");
    if (level == std::string::npos || message == std::string::npos) continue;
    out.push_back(line.substr(level + 2, 5) + "| " + line.substr(message + 3));
  }
  return out;
}

class StatusDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ::chmod(root_.c_str(), 0755);
    fs::create_directory(Dir());
    ::chmod(Dir().c_str(), 0755);
    capture_.Init({logging::WithLevel(logging::kDebugLevel)});
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  std::string Dir() const { return root_ + "/bin"; }
  std::string Program() const { return Dir() + "/" + std::string(kStatusDisplayProgram); }

  // The hook as a shell script with body; "{out}" stands for a file in the test's folder.
  void WriteHook(const std::string& body) const {
    std::string text = "#!/bin/sh\n" + body;
    for (std::size_t at; (at = text.find("{out}")) != std::string::npos;) {
      text.replace(at, 5, root_ + "/out");
    }
    std::ofstream(Program()) << text;
    ::chmod(Program().c_str(), 0755);
  }
  std::string Out() const {
    std::ifstream in(root_ + "/out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testsupport::TempDir temp_{"cv-status-display-test"};
  const std::string root_ = temp_.path().string();
  fs::path old_cwd_ = fs::current_path();
  logging::test::LogCapture capture_;
};

TEST_F(StatusDisplayTest, RunsTheHookAndLogsItsFailure) {
  struct Case {
    const char* name;
    const char* hook;  // empty: no program on the path
    const char* status;
    const char* error;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"no program", "", "Up", "", {"DEBUG| Runtime status: Up, Runtime error: "}},
      {"success is silent",
       "echo fine\n",
       "Down",
       "no route",
       {"DEBUG| Runtime status: Down, Runtime error: no route"}},
      {"failure with output",
       "echo boom\nexit 3\n",
       "Error",
       "tunnel failed",
       {"DEBUG| Runtime status: Error, Runtime error: tunnel failed", "DEBUG| > boom",
        "ERROR| error executing display script: exit status 3"}},
      {"standard error joins the output",
       "printf one\nprintf ' two' >&2\nprintf ' three'\nexit 1\n",
       "Up",
       "",
       {"DEBUG| Runtime status: Up, Runtime error: ", "DEBUG| > one two three",
        "ERROR| error executing display script: exit status 1"}},
      {"killed",
       "kill -KILL $$\n",
       "Up",
       "",
       {"DEBUG| Runtime status: Up, Runtime error: ", "DEBUG| > ",
        "ERROR| error executing display script: signal: Killed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Program());
    if (*c.hook != '\0') WriteHook(c.hook);
    const std::size_t before = Messages(capture_.Console()).size();
    StatusDisplay display(logging::NewLogger("Status"));
    display.Show("/nonexistent:" + Dir(), c.status, c.error);
    std::vector<std::string> lines = Messages(capture_.Console());
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines, c.want_lines);
  }
}

TEST_F(StatusDisplayTest, HookSeesOnlyTwoVariablesAndThreeDescriptors) {
  // A descriptor this process leaves open across exec must not reach the hook.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  WriteHook(
      "tr '\\0' '\\n' < /proc/$$/environ > {out}\n"
      "ls /proc/$$/fd > {out}.fds\n"
      "readlink /proc/$$/fd/0 >> {out}\n"
      "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && "
      "echo one pipe >> {out}\n");
  StatusDisplay display(logging::NewLogger("Status"));
  display.Show(Dir(), "Up", "");
  ::close(leaked);
  EXPECT_EQ(Out(), "CV_RUNTIME_STATUS=Up\nCV_RUNTIME_STATUS_ERR=\n/dev/null\none pipe\n");
  // The shell itself keeps the script open on a descriptor of 10 or above.
  std::ifstream fds(root_ + "/out.fds");
  std::vector<int> low;
  for (int fd; fds >> fd;) {
    if (fd < 10) low.push_back(fd);
  }
  EXPECT_EQ(low, (std::vector<int>{0, 1, 2})) << "leaked descriptor " << leaked;
}

TEST_F(StatusDisplayTest, RefusesUntrustedProgramsOncePerPath) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string search_path;  // "{bin}" for the hook's folder
    std::string want_refusal;
  };
  const Case cases[] = {
      {"folder writable by all", [this] { ::chmod(Dir().c_str(), 0777); }, "{bin}",
       "status display script {bin}/cv-state-indication.sh refused: {bin}: writable by group or "
       "others"},
      {"program of another user",
       [this] { ASSERT_EQ(::chown(Program().c_str(), kOtherUserUid, kOtherUserUid), 0); }, "{bin}",
       "status display script {bin}/cv-state-indication.sh refused: {bin}/cv-state-indication.sh: "
       "owned by uid 61001"},
      {"dot entry", [this] { fs::current_path(Dir()); }, "/nonexistent:.",
       "status display script ./cv-state-indication.sh refused: search path entry \".\" is not "
       "absolute"},
      {"empty entry", [this] { fs::current_path(Dir()); }, "/nonexistent::",
       "status display script ./cv-state-indication.sh refused: search path entry \"\" is not "
       "absolute"},
      {"relative entry", [this] { fs::current_path(root_); }, "bin",
       "status display script bin/cv-state-indication.sh refused: search path entry \"bin\" is "
       "not absolute"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program is handed to another user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(old_cwd_);
    ::chmod(Dir().c_str(), 0755);
    fs::remove(root_ + "/out");
    WriteHook("echo ran > {out}\n");
    c.plant();
    const std::size_t before = Messages(capture_.Console()).size();
    StatusDisplay display(logging::NewLogger("Status"));
    std::string search_path = c.search_path;
    if (auto at = search_path.find("{bin}"); at != std::string::npos) {
      search_path.replace(at, 5, Dir());
    }
    display.Show(search_path, "Up", "");
    display.Show(search_path, "Down", "");
    std::vector<std::string> lines = Messages(capture_.Console());
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::string want = c.want_refusal;
    for (std::size_t at; (at = want.find("{bin}")) != std::string::npos;) {
      want.replace(at, 5, Dir());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "DEBUG| Runtime status: Up, Runtime error: ", "WARN | " + want,
                         "DEBUG| Runtime status: Down, Runtime error: "}));
    EXPECT_FALSE(fs::exists(root_ + "/out")) << "the refused program ran";
  }
}

}  // namespace
}  // namespace cv::profiles
