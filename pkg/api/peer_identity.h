// The OS user at the other end of a local connection, as a subject text (the uid in decimal),
// told by the kernel: never by anything the peer sends.
#pragma once

#include <string>

#include "base/result.h"

namespace cv::api {

// A unix socket's peer: its credentials at connect time (SO_PEERCRED).
base::Result<std::string> UnixPeerSubject(int fd);

// A TCP peer on loopback: the owner of the peer's own socket, found by the connection's four
// addresses through the kernel's socket diagnostics (NETLINK_SOCK_DIAG). Fails for a peer off
// loopback and for a peer socket that no longer belongs to a process (closed or in time-wait,
// where the kernel reports no owner).
base::Result<std::string> LoopbackPeerSubject(int fd);

}  // namespace cv::api
