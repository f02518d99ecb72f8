#include "pkg/api/peer_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.h"

namespace cv::api {
namespace {

// A listening loopback TCP socket on a free port.
struct LoopbackListener {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};

  LoopbackListener() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }

  base::UniqueFd Connect() const {
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    return client;
  }
  base::UniqueFd Accept() const { return base::UniqueFd(::accept(fd.get(), nullptr, nullptr)); }
};

TEST(PeerIdentityTest, OwnProcessOnBothKinds) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd a(pair[0]), b(pair[1]);
  base::Result<std::string> unix_peer = UnixPeerSubject(a.get());
  ASSERT_TRUE(unix_peer.ok()) << unix_peer.error().Message();
  EXPECT_EQ(*unix_peer, std::to_string(::geteuid()));

  LoopbackListener listener;
  base::UniqueFd client = listener.Connect();
  base::UniqueFd server = listener.Accept();
  base::Result<std::string> tcp_peer = LoopbackPeerSubject(server.get());
  ASSERT_TRUE(tcp_peer.ok()) << tcp_peer.error().Message();
  EXPECT_EQ(*tcp_peer, std::to_string(::geteuid()));

  // Once the peer has closed, its socket belongs to nobody: no uid is told (the kernel would
  // report 0 for a time-wait socket).
  client = base::UniqueFd(-1);
  EXPECT_FALSE(LoopbackPeerSubject(server.get()).ok());
}

// The uid of each connecting process, told apart from the server's own.
TEST(PeerIdentityTest, TCPPeersOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  LoopbackListener listener;
  for (uid_t uid : {61001u, 61002u}) {
    SCOPED_TRACE(uid);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Connects as uid and keeps the connection until the parent closes the pipe.
      ::close(hold[1]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&listener.addr), sizeof(listener.addr)) !=
          0) {
        ::_exit(3);
      }
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(hold[0]);
    base::UniqueFd server = listener.Accept();
    base::Result<std::string> peer = LoopbackPeerSubject(server.get());
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(peer.ok()) << peer.error().Message();
    EXPECT_EQ(*peer, std::to_string(uid));
  }
}

}  // namespace
}  // namespace cv::api
