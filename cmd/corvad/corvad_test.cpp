// The executable as processes: its roles and exit statuses, the service manager's unit, and an
// installation into a staging folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/testsupport/shell.h"

namespace cv::corvad {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RunShell;
using testsupport::ShellQuote;

// A temporary folder in the build folder, so hard links to the executable work.
class StagingDir {
 public:
  StagingDir() {
    std::string pattern = std::string(CV_BUILD_DIR) + "/cv-daemon-roles-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~StagingDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(CorvadProcessTest, RolesAndExitStatuses) {
  StagingDir dir;
  const fs::path& d = dir.path();
  fs::create_symlink(CV_CORVAD, d / "corva");
  fs::create_directory(d / "hard");
  fs::create_hard_link(CV_CORVAD, d / "hard" / "corva");
  fs::create_directory(d / "my-corvad-tools");
  fs::copy_file(CV_CORVAD, d / "my-corvad-tools" / "corva");
  fs::permissions(d / "my-corvad-tools" / "corva", fs::perms::owner_all);
  for (const char* sub : {"programdata", "config", "state", "log"}) {
    fs::create_directory(d / sub);
    fs::permissions(d / sub, fs::perms::owner_all);
  }
  // Every start keeps to the staging folder's system folders.
  const std::string env = "env PROGRAMDATA=" + ShellQuote((d / "programdata").string()) + " ";
  const std::string folders = " --config-dir " + ShellQuote((d / "config").string()) +
                              " --state-dir " + ShellQuote((d / "state").string()) + " --log-dir " +
                              ShellQuote((d / "log").string());
  const std::string corvad = ShellQuote(CV_CORVAD);

  struct Case {
    std::string name;
    std::string command;  // after the environment
    int want_status;
    std::string want_start;  // what the output starts with, or empty
    std::string want_text;   // what the output holds, or empty
  };
  const Case cases[] = {
      {"daemon version", corvad + " --version", 0, "corvad version ", ""},
      {"client through a symbolic link", ShellQuote((d / "corva").string()) + " version", 0,
       "Agent Version:", ""},
      {"client through a hard link", ShellQuote((d / "hard" / "corva").string()) + " version", 0,
       "Agent Version:", ""},
      {"client copy in a folder named after the daemon runs the daemon",
       ShellQuote((d / "my-corvad-tools" / "corva").string()) + " --version", 0, "corvad version ",
       ""},
      {"positional argument", corvad + " extra 2>&1", 1, "",
       "Error: unknown command \"extra\" for \"corvad\"\n"},
      {"usage with the positional argument", corvad + " extra 2>&1", 1, "", "Usage: "},
      {"configuration error is fatal", corvad + folders + " --tunnel-mtu 0", 1,
       "fatal config error: invalid tunnel MTU 0: must be positive\n", ""},
      {"service role version", corvad + " service --version 2>/dev/null", 0, "corvad version ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::ShellResult result = RunShell(env + c.command);
    EXPECT_EQ(result.exit_code, c.want_status) << result.output;
    EXPECT_THAT(result.output, StartsWith(c.want_start));
    EXPECT_THAT(result.output, HasSubstr(c.want_text));
  }
  // The configuration error ends the start before logging is set up.
  EXPECT_FALSE(fs::exists(d / "log" / "corvad.log"));
  const testsupport::ShellResult fatal = RunShell(env + corvad + folders + " --tunnel-mtu 0");
  EXPECT_EQ(fatal.output, "fatal config error: invalid tunnel MTU 0: must be positive\n");
}

TEST(CorvadProcessTest, InstallationHoldsExecutableLinkAndUnit) {
  // The configured prefix, and another one given to the install, which the unit's paths follow.
  for (const std::string& prefix : {std::string(CV_INSTALL_PREFIX), std::string("/usr")}) {
    SCOPED_TRACE(prefix);
    StagingDir dir;
    const fs::path& d = dir.path();
    const testsupport::ShellResult install =
        RunShell("DESTDIR=" + ShellQuote(d.string()) + " cmake --install " +
                 ShellQuote(CV_BUILD_DIR) + " --prefix " + ShellQuote(prefix) + " 2>&1");
    ASSERT_EQ(install.exit_code, 0) << install.output;
    // An installed path below the staging folder.
    const auto Staged = [&](const std::string& path) {
      return fs::path(d.string() + prefix + path);
    };
    const fs::path executable = Staged("/sbin/corvad");
    const fs::path unit = Staged("/lib/systemd/system/corvanet.service");
    ASSERT_TRUE(fs::exists(executable)) << install.output;
    EXPECT_NE(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::none);
    ASSERT_TRUE(fs::is_symlink(Staged("/bin/corva")));
    EXPECT_EQ(fs::canonical(Staged("/bin/corva")), fs::canonical(executable));
    ASSERT_TRUE(fs::exists(unit));
    EXPECT_EQ(
        RunShell("grep -E '^(ExecStart|WorkingDirectory)=' " + ShellQuote(unit.string())).output,
        "ExecStart=" + prefix + "/sbin/corvad service\nWorkingDirectory=" + prefix + "/sbin\n");

    const testsupport::ShellResult version =
        RunShell(ShellQuote((Staged("/bin/corva")).string()) + " version");
    EXPECT_THAT(version.output, StartsWith("Agent Version:"));

    // The unit as installed, checked by the service manager against the staging root (which
    // holds none of the system's own units to check it with).
    const testsupport::ShellResult verify = RunShell(
        "systemd-analyze verify --man=no --recursive-errors=no --root=" + ShellQuote(d.string()) +
        " " + ShellQuote(unit.string()) + " 2>&1");
    EXPECT_EQ(verify.exit_code, 0) << verify.output;
    EXPECT_EQ(verify.output, "");
  }
}

}  // namespace
}  // namespace cv::corvad
