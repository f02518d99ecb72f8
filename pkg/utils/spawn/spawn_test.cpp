#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/utils/spawn/look_path.h"
#include "pkg/utils/spawn/run.h"
#include "pkg/utils/spawn/spawn_testing.h"

namespace cv::spawn {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUserUid = 61002;

// The lookup's path, or its error text.
std::string Looked(const base::Result<std::string>& found) {
  return found.ok() ? *found : "error: " + found.error().Message();
}

class SpawnTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::current_path(old_cwd_); }

  std::string Program(const std::string& name = "prog.sh") const { return dir_.Bin() + "/" + name; }

  testing::ScriptDir dir_;
  fs::path old_cwd_ = fs::current_path();
};

TEST_F(SpawnTest, LooksUpOnlyTrustedProgramsInAbsoluteEntries) {
  struct Case {
    const char* name;
    std::function<void(const testing::ScriptDir&)> plant;
    std::string search_path;  // "{bin}" for the script folder
    std::string want;         // "{bin}" likewise
  };
  const Case cases[] = {
      {"found after a missing entry", {}, "/nonexistent:{bin}", "{bin}/prog.sh"},
      {"not found",
       {},
       "/nonexistent",
       "error: exec: \"prog.sh\": executable file not found in $PATH"},
      {"not executable", [](const auto& d) { ::chmod((d.Bin() + "/prog.sh").c_str(), 0644); },
       "{bin}", "error: exec: \"prog.sh\": executable file not found in $PATH"},
      {"folder writable by all", [](const auto& d) { ::chmod(d.Bin().c_str(), 0777); }, "{bin}",
       "error: {bin}/prog.sh refused: {bin}: writable by group or others"},
      {"group-writable folder", [](const auto& d) { ::chmod(d.Bin().c_str(), 0775); }, "{bin}",
       "error: {bin}/prog.sh refused: {bin}: writable by group or others"},
      {"group-writable program",
       [](const auto& d) { ::chmod((d.Bin() + "/prog.sh").c_str(), 0775); }, "{bin}",
       "error: {bin}/prog.sh refused: {bin}/prog.sh: writable by group or others"},
      // The first entry holding the name decides: a refused program does not fall through.
      {"refused before a trusted one", [](const auto& d) { ::chmod(d.Bin().c_str(), 0777); },
       "{bin}:/bin", "error: {bin}/prog.sh refused: {bin}: writable by group or others"},
      {"dot entry", [](const auto& d) { fs::current_path(d.Bin()); }, "/nonexistent:.",
       "error: ./prog.sh refused: search path entry \".\" is not absolute"},
      {"empty entry", [](const auto& d) { fs::current_path(d.Bin()); },
       "/nonexistent::", "error: ./prog.sh refused: search path entry \"\" is not absolute"},
      {"relative entry", [](const auto& d) { fs::current_path(d.Root()); }, "bin",
       "error: bin/prog.sh refused: search path entry \"bin\" is not absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(old_cwd_);
    ::chmod(dir_.Bin().c_str(), 0755);
    dir_.Write("prog.sh", "exit 0\n");
    if (c.plant) c.plant(dir_);
    std::string search_path = c.search_path;
    if (auto at = search_path.find("{bin}"); at != std::string::npos) {
      search_path.replace(at, 5, dir_.Bin());
    }
    std::string want = c.want;
    for (std::size_t at; (at = want.find("{bin}")) != std::string::npos;) {
      want.replace(at, 5, dir_.Bin());
    }
    const base::Result<std::string> found = LookPath("prog.sh", search_path);
    EXPECT_EQ(Looked(found), want);
    if (!found.ok()) {
      EXPECT_EQ(found.error().Is(ErrNotFound), want.find("not found") != std::string::npos);
    }
  }
}

TEST_F(SpawnTest, RefusesAProgramOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program is handed to another user";
  dir_.Write("prog.sh", "exit 0\n");
  ASSERT_EQ(::chown(Program().c_str(), kOtherUserUid, kOtherUserUid), 0);
  EXPECT_EQ(Looked(LookPath("prog.sh", dir_.Bin())),
            "error: " + Program() + " refused: " + Program() + ": owned by uid 61002");
}

TEST_F(SpawnTest, PassesArgumentsAndTheGivenOrInheritedEnvironment) {
  dir_.Write("prog.sh",
             "for a in \"$@\"; do echo \"arg <$a>\"; done\n"
             "env -0 | tr '\\0' '\\n' | grep -c . > {out}\n"
             "echo \"HOME=$HOME\" >> {out}\n");
  const ProgramRun given = RunProgram(base::Background(), {.path = Program(),
                                                           .args = {"add", "{ type filter ; }", ""},
                                                           .environment = {{"A=1", "HOME=/x"}}});
  EXPECT_FALSE(given.error) << given.error.Message();
  EXPECT_EQ(given.output, "arg <add>\narg <{ type filter ; }>\narg <>\n");
  // The shell adds PWD of its own.
  EXPECT_EQ(dir_.Read(), "3\nHOME=/x\n");

  const ProgramRun inherited = RunProgram(base::Background(), {.path = Program()});
  EXPECT_FALSE(inherited.error) << inherited.error.Message();
  const char* home = ::getenv("HOME");
  EXPECT_NE(dir_.Read().find("HOME=" + std::string(home == nullptr ? "" : home) + "\n"),
            std::string::npos);
}

TEST_F(SpawnTest, ProgramSeesOneOutputPipeAndThreeDescriptors) {
  // A descriptor this process leaves open across exec must not reach the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  dir_.Write("prog.sh",
             "ls /proc/$$/fd > {out}.fds\n"
             "readlink /proc/$$/fd/0 > {out}\n"
             "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && "
             "echo one pipe >> {out}\n"
             "printf one; printf ' two' >&2; printf ' three'\n");
  const ProgramRun run = RunProgram(base::Background(), {.path = Program(), .environment = {{}}});
  ::close(leaked);
  EXPECT_FALSE(run.error) << run.error.Message();
  EXPECT_EQ(run.output, "one two three");
  EXPECT_EQ(dir_.Read(), "/dev/null\none pipe\n");
  // The shell itself keeps the script open on a descriptor of 10 or above.
  std::ifstream fds(dir_.Out("out.fds"));
  std::vector<int> low;
  for (int fd; fds >> fd;) {
    if (fd < 10) low.push_back(fd);
  }
  EXPECT_EQ(low, (std::vector<int>{0, 1, 2})) << "leaked descriptor " << leaked;
}

TEST_F(SpawnTest, KeepsTheFirst64KiBAndDrainsTheRest) {
  // 200 KiB of output: the program is not blocked on a full pipe and ends with its status.
  dir_.Write("prog.sh", "head -c 204800 /dev/zero | tr '\\0' x\nexit 4\n");
  const ProgramRun run = RunProgram(base::Background(), {.path = Program()});
  EXPECT_EQ(run.output, std::string(kKeptOutput, 'x'));
  EXPECT_EQ(run.error.Message(), "exit status 4");
}

TEST_F(SpawnTest, FailuresAsText) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: a script with a missing interpreter
    std::string want;
  };
  const Case cases[] = {
      {"success", "exit 0\n", "<nil>"},
      {"exit status", "exit 3\n", "exit status 3"},
      {"killed", "kill -KILL $$\n", "signal: Killed"},
      {"cannot start", nullptr, "fork/exec " + Program() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body != nullptr) {
      dir_.Write("prog.sh", c.body);
    } else {
      std::ofstream(Program()) << "#!/nonexistent/interpreter\n";
    }
    const ProgramRun run = RunProgram(base::Background(), {.path = Program()});
    EXPECT_EQ(fmt::format("{}", run.error), c.want);
  }
}

// Whether the process lives (a zombie counts as ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  if (!(stat >> pid_text >> comm >> state)) return false;
  return state != "Z";
}

// A script whose child writes its pid, then both wait for good; the child keeps the pipe open.
constexpr const char* kHangingScript =
    "sleep 1000 &\n"
    "echo $! > {out}.tmp && mv {out}.tmp {out}\n"
    "wait\n";

TEST_F(SpawnTest, EndOfTheContextKillsTheProgramsGroup) {
  dir_.Write("prog.sh", kHangingScript);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ProgramRun run;
  std::thread runner([&, ctx = ctx] { run = RunProgram(ctx, {.path = Program()}); });
  while (dir_.Read().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const pid_t child = std::stoi(dir_.Read());
  ASSERT_TRUE(Alive(child));
  cancel();
  runner.join();
  EXPECT_EQ(run.error.Message(), Program() + ": context canceled");
  // The group's kill reached the child too; it is reaped by init, so wait for its exit.
  while (Alive(child)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(SpawnTest, TheLimitEndsAHungProgram) {
  dir_.Write("prog.sh", "exec sleep 1000\n");
  const ProgramRun run =
      RunProgram(base::Background(), {.path = Program(), .limit = std::chrono::milliseconds(50)});
  EXPECT_EQ(run.error.Message(), Program() + ": timed out after 50ms");
}

TEST_F(SpawnTest, CommandLineAndTrimmedOutput) {
  EXPECT_EQ(CommandLine({.path = "/usr/sbin/nft", .args = {"add", "table", "inet", "t"}}),
            "/usr/sbin/nft add table inet t");
  EXPECT_EQ(TrimmedOutput("a\nb\r\n\n"), "a\nb");
}

}  // namespace
}  // namespace cv::spawn
