#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/testsupport/temp_dir.h"
#include "wireguard/ipc/namedpipe/dial.h"
#include "wireguard/ipc/namedpipe/errors.h"
#include "wireguard/ipc/namedpipe/listener.h"

namespace cv::wireguard::namedpipe {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int ErrnoOf(const base::Error& err) {
  const auto* errno_error = err.As<ErrnoError>();
  return errno_error ? errno_error->code() : 0;
}

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/wg0.sock";
  }

  std::unique_ptr<Listener> MustListen(ListenConfig config = {}) {
    auto listener = config.Listen(path_);
    EXPECT_TRUE(listener.ok()) << listener.error().Message();
    return listener.ok() ? std::move(*listener) : nullptr;
  }
  std::unique_ptr<Conn> MustDial() {
    auto conn = DialConfig{}.DialTimeout(path_, 0s);
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  testsupport::TempDir temp_{"pipe"};
  const std::string dir_ = temp_.path().string();
  std::string path_;
};

TEST_F(NamedPipeTest, ConnectionCarriesBytesBothWays) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  auto client = MustDial();
  ASSERT_TRUE(client);
  auto server = listener->Accept();
  ASSERT_TRUE(server.ok()) << server.error().Message();

  ASSERT_FALSE(client->Write(Bytes("get=1\n\n")));
  std::uint8_t buf[64];
  auto n = (*server)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "get=1\n\n");
  EXPECT_EQ((*server)->LocalAddr(), path_);
  EXPECT_EQ(client->RemoteAddr(), path_);

  ASSERT_FALSE((*server)->Write(Bytes("errno=0\n\n")));
  ASSERT_FALSE((*server)->Close());
  std::string got;
  for (;;) {
    auto read = client->Read(buf);
    ASSERT_TRUE(read.ok());
    if (*read == 0) break;
    got.append(reinterpret_cast<char*>(buf), *read);
  }
  EXPECT_EQ(got, "errno=0\n\n");
  EXPECT_EQ((*server)->Read(buf).error(), ErrFileClosed);
  EXPECT_EQ((*server)->Write(Bytes("x")), ErrFileClosed);
}

TEST_F(NamedPipeTest, ListeningTwiceFailsAndStaleSocketIsReplaced) {
  auto first = MustListen();
  ASSERT_TRUE(first);
  auto second = ListenConfig{}.Listen(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "open " + path_ + ": Address already in use");
  EXPECT_EQ(ErrnoOf(second.error()), EADDRINUSE);

  // A socket file whose listener is gone, as a crashed process leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  first.reset();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(MustListen());
}

TEST_F(NamedPipeTest, SecurityDescriptorSetsModeAndRefusesOtherPeers) {
  auto listener = MustListen(
      {.security_descriptor = SecurityDescriptor{.mode = 0600, .allowed_uids = {::geteuid() + 1}}});
  ASSERT_TRUE(listener);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  base::Result<std::unique_ptr<Conn>> accepted = ErrTimeout;
  std::thread acceptor([&] { accepted = listener->Accept(); });
  auto client = MustDial();
  ASSERT_TRUE(client);
  std::uint8_t buf[8];
  auto n = client->Read(buf);  // the refused connection is closed by the listener
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  ASSERT_FALSE(listener->Close());
  acceptor.join();
  EXPECT_EQ(accepted.error(), ErrPipeListenerClosed);
  EXPECT_EQ(listener->Accept().error(), ErrPipeListenerClosed);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(SecurityDescriptorTest, Allows) {
  struct Case {
    const char* name;
    std::vector<uid_t> allowed;
    uid_t peer;
    bool want;
  };
  const Case cases[] = {
      {"no list admits all", {}, 1000, true},
      {"root listed", {0, 1000}, 0, true},
      {"own uid listed", {0, 1000}, 1000, true},
      {"other uid", {0, 1000}, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((SecurityDescriptor{.mode = 0600, .allowed_uids = c.allowed}.Allows(c.peer)), c.want);
  }
}

TEST_F(NamedPipeTest, ClientLeavingBeforeAcceptDoesNotEndAccept) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  MustDial().reset();
  auto second = MustDial();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->Write(Bytes("x")));
  // The first connection may be handed out (it is already queued) but reads as ended; the
  // second must follow.
  for (int i = 0; i < 2; ++i) {
    auto conn = listener->Accept();
    ASSERT_TRUE(conn.ok());
    std::uint8_t buf[1];
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n.ok());
    if (*n == 1) return;
  }
  FAIL() << "the second client was not accepted";
}

TEST_F(NamedPipeTest, ReadDeadlines) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  auto client = MustDial();
  ASSERT_TRUE(client);
  auto server = listener->Accept();
  ASSERT_TRUE(server.ok());
  std::uint8_t buf[8];

  // A pending read is bound by a deadline moved while it waits.
  ASSERT_FALSE(client->SetReadDeadline(base::Clock::now() + 1h));
  std::thread mover([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(client->SetReadDeadline(base::Clock::now() + 10ms));
  });
  EXPECT_EQ(client->Read(buf).error(), ErrTimeout);
  mover.join();
  // Passed: every later read fails at once, until the deadline is cleared.
  EXPECT_EQ(client->Read(buf).error(), ErrTimeout);
  ASSERT_FALSE(client->SetDeadline(std::nullopt));
  ASSERT_FALSE((*server)->Write(Bytes("ok")));
  auto n = client->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);

  // A deadline set in the past aborts a pending read.
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(client->SetReadDeadline(base::Clock::now() - 1s));
  });
  EXPECT_EQ(client->Read(buf).error(), ErrTimeout);
  setter.join();
}

TEST_F(NamedPipeTest, WriteDeadlineEndsAWriteThatNobodyReads) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  auto client = MustDial();
  ASSERT_TRUE(client);
  auto server = listener->Accept();  // never reads
  ASSERT_TRUE(server.ok());
  const std::vector<std::uint8_t> big(4 << 20, 'x');
  ASSERT_FALSE(client->SetWriteDeadline(base::Clock::now() + 30ms));
  EXPECT_EQ(client->Write(big), ErrTimeout);
  EXPECT_EQ(client->Write(Bytes("x")), ErrTimeout);
  // Reads keep their own deadline.
  ASSERT_FALSE((*server)->Write(Bytes("r")));
  std::uint8_t buf[1];
  auto n = client->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

TEST_F(NamedPipeTest, CloseAbortsPendingRead) {
  auto listener = MustListen();
  ASSERT_TRUE(listener);
  auto client = MustDial();
  ASSERT_TRUE(client);
  base::Result<std::size_t> read = std::size_t{99};
  std::thread reader([&] {
    std::uint8_t buf[8];
    read = client->Read(buf);
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(client->Close());
  reader.join();
  EXPECT_EQ(read.error(), ErrFileClosed);
  EXPECT_EQ(client->Fd(), -1);
}

TEST_F(NamedPipeTest, DialFailures) {
  auto missing = DialConfig{}.DialTimeout(path_, 0s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().Message(), "open " + path_ + ": No such file or directory");

  auto listener = MustListen();
  ASSERT_TRUE(listener);
  auto wrong_owner = DialConfig{.expected_owner = ::geteuid() + 1}.DialTimeout(path_, 0s);
  ASSERT_FALSE(wrong_owner.ok());
  EXPECT_EQ(ErrnoOf(wrong_owner.error()), EACCES);
  EXPECT_TRUE(DialConfig{.expected_owner = ::geteuid()}.DialTimeout(path_, 0s).ok());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(DialConfig{}.DialContext(ctx, path_).error(), base::Canceled);
}

}  // namespace
}  // namespace cv::wireguard::namedpipe
