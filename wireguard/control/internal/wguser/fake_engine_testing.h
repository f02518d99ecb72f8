// A fake engine for the control client's tests: each dial gets one end of a socket pair whose
// other end is served by a thread that reads one request (up to its empty line), records it,
// answers with the next canned reply one byte at a time (so a client must read the whole
// reply, not one chunk), and then waits for the client to hang up. An empty reply hangs up.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wireguard/control/internal/wguser/client.h"
#include "wireguard/ipc/namedpipe/conn.h"
#include "wireguard/ipc/namedpipe/errors.h"

namespace cv::wireguard::wguser::testing {

class FakeEngine {
 public:
  explicit FakeEngine(std::vector<std::string> replies)
      : replies_(replies.begin(), replies.end()) {}
  ~FakeEngine() {
    for (std::thread& t : threads_) t.join();
  }

  DialFunc Dial() {
    return [this](const std::string& path) -> base::Result<std::unique_ptr<namedpipe::Conn>> {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return namedpipe::PathError("open", path, errno);
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        dialled_.push_back(path);
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
        threads_.emplace_back([this, fd = fds[1], reply] { Serve(fd, reply); });
      }
      return namedpipe::MakeConn(fds[0], path);
    };
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }

 private:
  void Serve(int fd, const std::string& reply) {
    std::string request;
    char c;
    while (request.find("\n\n") == std::string::npos && ::read(fd, &c, 1) == 1) request += c;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    for (char byte : reply) {
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
    }
    // An empty reply is a hang-up; otherwise the client must hang up first.
    while (!reply.empty() && ::read(fd, &c, 1) == 1) {
    }
    ::close(fd);
  }

  std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
  std::vector<std::string> dialled_;
  std::vector<std::thread> threads_;
};

}  // namespace cv::wireguard::wguser::testing
