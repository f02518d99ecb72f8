#include "wireguard/ipc/uapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "tests/testsupport/child_connections.h"
#include "tests/testsupport/temp_dir.h"
#include "tests/testsupport/threads.h"
#include "wireguard/ipc/namedpipe/dial.h"
#include "wireguard/ipc/namedpipe/errors.h"

namespace cv::wireguard::ipc {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string ReadAll(UAPIReader& reader) {
  std::string got;
  std::uint8_t buf[64];
  for (;;) {
    auto n = reader.Read(buf);
    if (!n.ok() || *n == 0) return got;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Leaves this process no descriptor to open for its lifetime: the open-file limit is lowered to
// just above the highest descriptor in use and every free number below it is taken.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (;;) {
      base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      taken_.push_back(std::move(fd));
    }
  }
  ~DescriptorsExhausted() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<base::UniqueFd> taken_;
};

class UAPIListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "/run/wireguard";
    path_ = dir_ + "/wg0.sock";
  }

  std::shared_ptr<UAPIListener> MustListen() {
    auto listener = UAPIListenAt(path_);
    EXPECT_TRUE(listener.ok()) << listener.error().Message();
    return listener.ok() ? *listener : nullptr;
  }

  testsupport::TempDir temp_{"uapi"};
  const std::string root_ = temp_.path().string();
  std::string dir_;
  std::string path_;
};

TEST_F(UAPIListenerTest, ServesConnectionsOnAPrivateSocket) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->Addr(), path_);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(path_), 0600u);

  // Dialled before anyone accepts: it waits in the socket's backlog until Accept takes it.
  auto client = namedpipe::DialConfig{.expected_owner = ::geteuid()}.DialTimeout(path_, 0s);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto server = listener->Accept();
  ASSERT_TRUE(server.ok()) << server.error().Message();

  const std::string request = "get=1\n\n";
  ASSERT_FALSE(
      (*client)->Write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
  std::uint8_t buf[16];
  auto n = (*server)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), request);
  const std::string reply = "errno=0\n\n";
  ASSERT_FALSE(
      (*server)->Write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}));
  (*server)->Close();
  (*server)->Close();
  std::string got;
  for (;;) {
    auto read = (*client)->Read(buf);
    ASSERT_TRUE(read.ok());
    if (*read == 0) break;
    got.append(reinterpret_cast<char*>(buf), *read);
  }
  EXPECT_EQ(got, reply);
}

TEST_F(UAPIListenerTest, ListensWithoutAThreadOfItsOwn) {
  const int before = testsupport::ThreadCount();
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  EXPECT_LE(testsupport::ThreadCount(), before);
}

TEST_F(UAPIListenerTest, ASocketInASharedStickyFolderLeavesTheFolderAsItIs) {
  std::filesystem::create_directories(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  EXPECT_EQ(ModeOf(dir_), 01777u);
  EXPECT_EQ(ModeOf(path_), 0600u);
}

TEST_F(UAPIListenerTest, SecondListenerOnTheSameNameFails) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  auto second = UAPIListenAt(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "open " + path_ + ": Address already in use");
}

TEST_F(UAPIListenerTest, CloseEndsPendingAccept) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  base::Result<std::shared_ptr<UAPIConn>> accepted = namedpipe::ErrTimeout;
  std::thread acceptor([&] { accepted = listener->Accept(); });
  std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(listener->Close());
  acceptor.join();
  EXPECT_EQ(accepted.error(), namedpipe::ErrPipeListenerClosed);
  EXPECT_EQ(listener->Accept().error(), namedpipe::ErrPipeListenerClosed);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The name is free again.
  EXPECT_TRUE(MustListen());
}

// Running out of descriptors fails the Accepts of that time, and only those: the client waits in
// the backlog and the first Accept after the shortage hands it out.
TEST_F(UAPIListenerTest, AcceptFailsWhileDescriptorsRunOutAndServesOnceThereAreSome) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  auto client = namedpipe::DialConfig{}.DialTimeout(path_, 0s);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  {
    DescriptorsExhausted exhausted;
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto failed = listener->Accept();
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().Message(), "accept " + path_ + ": Too many open files");
    }
  }
  auto server = listener->Accept();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  ASSERT_FALSE((*client)->Write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("get"), 3)));
  ASSERT_FALSE((*client)->Close());
  EXPECT_EQ(ReadAll(**server), "get");
  ASSERT_FALSE(listener->Close());
  EXPECT_EQ(listener->Accept().error(), namedpipe::ErrPipeListenerClosed);
}

TEST_F(UAPIListenerTest, RefusesUnsafeNamesAndPaths) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "invalid interface name \"\""},
      {"slash", "../etc/x", "invalid interface name \"../etc/x\""},
      {"dot dot", "..", "invalid interface name \"..\""},
      {"dot", ".", "invalid interface name \".\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = UAPIListen(c.input);
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().Message(), c.want);
  }
  auto no_folder = UAPIListenAt("wg0.sock");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().Message(), "UAPI socket path \"wg0.sock\" names no folder");
}

TEST_F(UAPIListenerTest, TellsClientsOfThisProcessFromOthers) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  std::vector<base::UniqueFd> others = testsupport::ConnectFromChild(path_, 1);
  ASSERT_EQ(others.size(), 1u);
  auto other = listener->Accept();
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_FALSE((*other)->FromThisProcess());

  auto client = namedpipe::DialConfig{}.DialTimeout(path_, 0s);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto own = listener->Accept();
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_TRUE((*own)->FromThisProcess());
}

// A client of another uid that gets past the file modes is still refused by its credentials.
TEST_F(UAPIListenerTest, RefusesNonRootClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to uid nobody";
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);

  base::Result<std::shared_ptr<UAPIConn>> accepted = namedpipe::ErrTimeout;
  std::thread acceptor([&] { accepted = listener->Accept(); });

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    if (::syscall(SYS_setgid, kNobody) != 0 || ::syscall(SYS_setuid, kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const timeval patience{.tv_sec = 2, .tv_usec = 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(3);
    }
    const char request[] = "get=1\n\n";
    [[maybe_unused]] ssize_t sent = ::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
    char reply[64];
    const ssize_t n = ::read(fd, reply, sizeof(reply));
    // Refused: closed without a word. A served client would get an answer or wait in vain.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setuid, 3: connect, 4: not refused";

  // The refused client never reached Accept: the next connection is the first it returns.
  auto client = namedpipe::DialConfig{}.DialTimeout(path_, 0s);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_FALSE((*client)->Write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("root"), 4)));
  ASSERT_FALSE((*client)->Close());
  acceptor.join();
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  EXPECT_EQ(ReadAll(**accepted), "root");
}

}  // namespace
}  // namespace cv::wireguard::ipc
