// The resolv.conf applier on the host's real path, /etc/resolv.conf, in private mount namespaces
// where a temporary file is bind-mounted over it: the machine's own file is never touched. Each
// run of the applier is a process of its own, so one can be killed as a crash would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "pkg/platform/platdns/resolv_conf.h"
#include "pkg/platform/platdns/resolv_conf_applier.h"
#include "pkg/platform/platdns/resolv_conf_testing.h"

namespace cv::platdns {
namespace {

using testing::kHostResolvConf;
using testing::TempFolder;

constexpr char kHostPath[] = "/etc/resolv.conf";
const base::AddrPort kService = base::MustParseAddrPort("100.100.0.53:53");

class ResolvConfNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    if (!std::filesystem::exists(kHostPath)) GTEST_SKIP() << "this host has no " << kHostPath;
    host_before_ = TempFolder::Read(kHostPath);
    TempFolder::Write(stand_in_, kHostResolvConf);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(TempFolder::Read(kHostPath), host_before_) << "the host's file changed";
    }
  }

  // Forks a process that runs body in a mount namespace of its own, with the stand-in mounted
  // over /etc/resolv.conf; body's result is the process's exit code (messages go to stderr).
  pid_t Spawn(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(stand_in_.c_str(), kHostPath, nullptr, MS_BIND, nullptr) != 0) {
      std::perror("setting up the mount namespace");
      ::_exit(100);
    }
    int exit_code = 101;
    try {
      exit_code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());  // never back into the test runner
    }
    ::_exit(exit_code);
  }

  static int Wait(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::shared_ptr<Manager> NewHostManager() const { return NewManagerLinux({kHostPath, backup_}); }

  static int Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  }

  TempFolder folder_;
  const std::string stand_in_ = folder_.Path("resolv.conf");
  const std::string backup_ = folder_.Path("resolv.conf.backup");
  std::optional<std::string> host_before_;
};

TEST_F(ResolvConfNamespaceTest, AppliesAndRemoves) {
  const int exit_code = Wait(Spawn([&] {
    std::shared_ptr<Manager> manager = NewHostManager();
    if (manager->GetDNSApplierName() != "resolv.conf") return Fail("no resolv.conf applier");
    if (base::Error err = manager->AddDNSEntry({kService, "corvanet"})) return Fail(err.Message());
    const std::optional<std::string> applied = TempFolder::Read(kHostPath);
    if (!applied || !IsGeneratedResolvConf(*applied) ||
        ResolvConfNameservers(*applied).at(0) != kService.Addr()) {
      return Fail("not applied: " + applied.value_or("(missing)"));
    }
    if (base::Error err = manager->RemoveDNSEntry(kService)) return Fail(err.Message());
    if (TempFolder::Read(kHostPath) != kHostResolvConf) return Fail("not removed");
    return 0;
  }));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(TempFolder::Read(stand_in_), kHostResolvConf);
  EXPECT_EQ(TempFolder::Read(backup_), std::nullopt);
}

TEST_F(ResolvConfNamespaceTest, TheNextStartRestoresWhatAKilledProcessApplied) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t applier = Spawn([&] {
    ::close(ready[0]);
    if (base::Error err = NewHostManager()->AddDNSEntry({kService, "corvanet"})) {
      return Fail(err.Message());
    }
    const char applied = 'a';
    if (::write(ready[1], &applied, 1) != 1) return Fail("cannot report");
    for (;;) ::pause();  // killed here
  });
  ::close(ready[1]);
  char applied = 0;
  const bool reported = ::read(ready[0], &applied, 1) == 1;
  ::close(ready[0]);
  ::kill(applier, SIGKILL);
  EXPECT_EQ(Wait(applier), 128 + SIGKILL);
  ASSERT_TRUE(reported) << "the applying process ended early";
  const std::optional<std::string> left = TempFolder::Read(stand_in_);
  ASSERT_TRUE(left && IsGeneratedResolvConf(*left)) << left.value_or("(missing)");
  EXPECT_EQ(TempFolder::Read(backup_), kHostResolvConf);

  const int exit_code = Wait(Spawn([&] {
    std::shared_ptr<Manager> manager = NewHostManager();
    if (base::Error err = manager->Recovery(kService)) return Fail(err.Message());
    return 0;
  }));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(TempFolder::Read(stand_in_), kHostResolvConf);
  EXPECT_EQ(TempFolder::Read(backup_), std::nullopt);
  // No temporary file was made beside the host's file.
  for (const auto& entry : std::filesystem::directory_iterator("/etc")) {
    EXPECT_EQ(entry.path().filename().string().rfind("resolv.conf.tmp-", 0), std::string::npos)
        << entry.path();
  }
}

}  // namespace
}  // namespace cv::platdns
