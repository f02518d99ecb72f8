// Named-pipe listeners: on this platform a listening unix stream socket. The security
// descriptor stands in for the pipe's access list: the socket file's mode and the peers whose
// credentials (SO_PEERCRED) are let in; a refused peer's connection is closed before Accept
// sees it, as the system refuses a client that the pipe's access list does not admit.
// Accept and Close may be called from any thread; Close makes a pending Accept return.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "wireguard/ipc/namedpipe/conn.h"

namespace cv::wireguard::namedpipe {

struct SecurityDescriptor {
  mode_t mode = 0600;
  // The uids let in; empty lets in every peer that the file mode admits.
  std::vector<uid_t> allowed_uids;

  bool Allows(uid_t peer_uid) const;
};

class Listener;

struct ListenConfig {
  // None: the system's defaults (the file mode the umask leaves, every peer).
  std::optional<SecurityDescriptor> security_descriptor;
  // Socket buffer sizes in bytes; 0 lets the system choose.
  int input_buffer_size = 0;
  int output_buffer_size = 0;

  // A listener on a new socket at path. A path that a live listener holds fails with
  // "open <path>: address already in use"; a socket file left by a listener that is gone (a
  // pipe vanishes with its server, a socket file does not) is replaced.
  base::Result<std::unique_ptr<Listener>> Listen(std::string_view path) const;
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next admitted connection; ErrPipeListenerClosed once closed. Clients that leave before
  // they are accepted, and refused peers, do not end it.
  base::Result<std::unique_ptr<Conn>> Accept();
  // Removes the socket file; idempotent, always succeeds.
  base::Error Close();
  const std::string& Addr() const { return path_; }

 private:
  friend struct ListenConfig;

  Listener(int fd, int close_fd, std::string path, ListenConfig config, ino_t inode);
  // One wait and accept; none when there is nothing to hand out yet.
  std::optional<base::Result<std::unique_ptr<Conn>>> AcceptOne();

  const int fd_;
  const int close_fd_;  // eventfd, signalled once by Close
  const std::string path_;
  const ListenConfig config_;
  const ino_t inode_;  // of the socket file, so Close removes only its own
  std::atomic<bool> closed_{false};
  base::Mutex mu_;
  base::CondVar idle_;
  int accepting_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace cv::wireguard::namedpipe
