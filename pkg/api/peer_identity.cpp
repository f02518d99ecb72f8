#include "pkg/api/peer_identity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace cv::api {
namespace {

bool IsLoopback(const sockaddr_in& addr) { return (ntohl(addr.sin_addr.s_addr) >> 24) == 127; }

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

}  // namespace

base::Result<std::string> UnixPeerSubject(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Errorf("peer credentials: {}", base::ErrnoText(errno));
  }
  return std::to_string(cred.uid);
}

base::Result<std::string> LoopbackPeerSubject(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return base::Errorf("connection addresses: {}", base::ErrnoText(errno));
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET || !IsLoopback(peer)) {
    return base::Error::New("peer is not on loopback");
  }
  base::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return base::Errorf("socket diagnostics: {}", base::ErrnoText(errno));

  // The peer's socket is the one whose own end is the peer's address.
  DiagRequest request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = peer.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return base::Errorf("socket diagnostics request: {}", base::ErrnoText(errno));
  }
  // The kernel answers within the send: the answer is queued already, and the executor never
  // waits here.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  ssize_t n = ::recv(diag.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return base::Errorf("socket diagnostics answer: {}", base::ErrnoText(errno));
  auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
  int len = static_cast<int>(n);
  for (; NLMSG_OK(header, len); header = NLMSG_NEXT(header, len)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      return base::Errorf("peer socket not found: {}", base::ErrnoText(-err->error));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (msg->id.idiag_sport != peer.sin_port || msg->id.idiag_dport != local.sin_port ||
        msg->id.idiag_src[0] != peer.sin_addr.s_addr ||
        msg->id.idiag_dst[0] != local.sin_addr.s_addr) {
      continue;
    }
    // Time-wait and orphaned sockets report uid 0 and no inode: they have no owner to tell.
    const bool owned = msg->idiag_inode != 0 &&
                       (msg->idiag_state == TCP_ESTABLISHED || msg->idiag_state == TCP_FIN_WAIT1);
    if (!owned) return base::Error::New("peer socket has no owner");
    return std::to_string(msg->idiag_uid);
  }
  return base::Error::New("peer socket not found");
}

}  // namespace cv::api
