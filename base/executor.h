// Executor: the process-wide boost::asio::io_context, run by a small pool of threads. Work whose
// count grows with peers, connections or timers runs here as short tasks (serialised per object
// with a strand where needed) instead of a thread each. Handlers must not block.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace cv::base {

class Executor {
 public:
  // The one executor of the process, started on first use. It is never torn down: its threads
  // outlive static destruction untouched.
  static Executor& Get();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn soon on one of the pool's threads.
  void Post(std::function<void()> fn);

  boost::asio::io_context& io() { return io_; }
  // An I/O context run by one thread of its own, for streams whose every message passes through
  // several handlers (TLS WebSockets of the data path): on the pool each of those hops wakes
  // another thread, which costs more than the message. Same rules as the pool's handlers.
  boost::asio::io_context& serial_io() { return serial_io_; }
  // The threads that run the executor's handlers.
  std::size_t ThreadCount() const { return threads_.size(); }

 private:
  Executor();

  boost::asio::io_context io_;
  // Keeps run() from returning while the queue is momentarily empty.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  boost::asio::io_context serial_io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> serial_work_;
  std::thread serial_thread_;
};

// Whether the calling thread runs the executor's handlers (the pool's or the serial context's).
// Does not start the executor.
bool OnExecutorThread();

// Called by a wait that blocks its thread until another task has run (a close that waits for a
// loop to end): in builds without NDEBUG it ends the process, naming `what`, when the caller is
// an executor thread, whose blocking may leave that task without a thread to run on.
void AssertMayBlock(std::string_view what);

}  // namespace cv::base
