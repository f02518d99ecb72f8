// A named-pipe connection: on this platform a connected unix stream socket, read and written
// without blocking inside a system call (poll waits, woken by Close and by deadline changes).
// Reads and writes may run on different threads at the same time, each bound by its own
// deadline; Close may be called from any thread, aborts pending operations and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace cv::wireguard::namedpipe {

// A point in time on the steady clock; none means no deadline.
using Deadline = std::optional<base::Clock::time_point>;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // At most buf.size() bytes, at least one; 0 at the end of the stream (a peer that closed or
  // broke the connection). ErrTimeout once the read deadline has passed, ErrFileClosed after
  // Close.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Writes all of data. ErrTimeout once the write deadline has passed (part of data may have
  // been written), ErrFileClosed after Close.
  base::Error Write(std::span<const std::uint8_t> data);
  // Idempotent; always succeeds.
  base::Error Close();

  // A deadline moved before it fired also binds the operations already waiting; one that has
  // passed fails pending and later operations until a new deadline is set.
  base::Error SetDeadline(Deadline deadline);
  base::Error SetReadDeadline(Deadline deadline);
  base::Error SetWriteDeadline(Deadline deadline);

  // Both are the pipe's path ("pipe" is the network name).
  const std::string& LocalAddr() const { return path_; }
  const std::string& RemoteAddr() const { return path_; }
  // The socket; -1 once closed.
  int Fd() const { return closing_.load() ? -1 : fd_; }

 private:
  friend base::Result<std::unique_ptr<Conn>> MakeConn(int fd, std::string path);

  // One direction's deadline and a context that ends when it passes (DeadlineExceeded) or moves
  // (Canceled), which wakes the operations waiting under it.
  struct Direction {
    base::Mutex mu;
    Deadline at GUARDED_BY(mu);
    base::Context ends GUARDED_BY(mu);
    base::CancelFunc moved GUARDED_BY(mu);
  };

  Conn(int fd, std::string path);

  // Counts an operation in flight; ErrFileClosed once closing. OpScope ends the count.
  base::Error BeginOp();
  void EndOp();
  class OpScope {
   public:
    explicit OpScope(Conn& conn) : conn_(conn) {}
    ~OpScope() { conn_.EndOp(); }

   private:
    Conn& conn_;
  };
  // Waits until the socket reports events, the direction's deadline passes or Close runs.
  base::Error WaitReady(Direction& direction, short events);
  base::Error SetDirection(Direction& direction, Deadline deadline);
  static bool Passed(Direction& direction);

  const int fd_;
  const std::string path_;
  Direction read_;
  Direction write_;
  std::atomic<bool> closing_{false};
  base::Mutex ops_mu_;
  base::CondVar ops_done_;
  int ops_ GUARDED_BY(ops_mu_) = 0;
};

// Takes ownership of a connected stream socket (made non-blocking here); closes it on failure.
base::Result<std::unique_ptr<Conn>> MakeConn(int fd, std::string path);

}  // namespace cv::wireguard::namedpipe
