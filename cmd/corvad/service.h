// The daemon as a service of the service manager (`corvad service`): `program` starts the
// daemon on a thread of its own and stops it with a deadline; RunService drives it from the
// main thread until a stop signal or the daemon's own end. The service manager learns of
// readiness and of the stop through sd_notify, and reads the service's records from standard
// error with the journal's priority prefixes.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace cv::corvad {

// Records for the journal: one line each on a descriptor, "<6>" for information and "<3>" for
// errors. Any thread may write.
class ServiceLogger {
 public:
  explicit ServiceLogger(int fd) : fd_(fd) {}
  void Info(std::string_view text) const;
  void Error(std::string_view text) const;

 private:
  void Write(std::string_view prefix, std::string_view text) const;
  int fd_;
};

// The logger on standard error, or none when standard error is closed.
std::unique_ptr<ServiceLogger> NewServiceLogger();

// Sends a state ("READY=1", "STOPPING=1") to the service manager; nothing without one.
void NotifyServiceManager(const char* state);

// The daemon's run: returns when ctx has ended and the daemon stopped, or on a fatal error.
using DaemonFunc = std::function<base::Error(const base::Context& ctx)>;

inline constexpr std::chrono::seconds kStopDeadline{15};

// The service hooks. Start and Stop are called from one thread, Stop after Start.
class program {
 public:
  // on_exit runs on the daemon thread as its last step (may be empty).
  program(DaemonFunc daemon, const ServiceLogger* logger,
          std::chrono::steady_clock::duration stop_deadline = kStopDeadline,
          std::function<void()> on_exit = {});
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Logs "Starting service" and starts the daemon thread; never fails.
  base::Error Start();
  // Logs "Stopping service", tells the service manager, cancels the daemon and waits for it
  // until the deadline; past it "daemon did not stop within %s" is logged. Never fails.
  base::Error Stop();
  // 0, or 1 once the daemon ended with an error or did not stop in time.
  int ExitCode() const { return exit_code_.load(); }
  // Joins the daemon thread once its run has returned; one still stopping is left running.
  void JoinIfEnded();

 private:
  void LogInfo(std::string_view text) const;
  // "daemon <what>" at error level, or "Daemon <what>" on standard output without a logger.
  void ReportDaemon(std::string_view what) const;

  const DaemonFunc daemon_;
  const std::chrono::steady_clock::duration stop_deadline_;
  const std::function<void()> on_exit_;
  // The hooks' state: written by Start before the daemon thread exists, read by Stop.
  base::CancelFunc cancel;            // cancels the daemon's context
  base::ChanPtr<bool> done;           // closed when the daemon's run has returned
  const ServiceLogger* const logger;  // none: records are not kept
  std::atomic<int> exit_code_{0};
  // The daemon thread; last, so that destruction waits for it before the state it uses goes.
  std::jthread thread_;
};

// `corvad service`: starts the daemon, waits for one of stop_signals (blocked in every thread)
// or the daemon's own end, stops it after a signal and ends the process with program's exit
// status, without waiting for a daemon that is still stopping. Later signals stay blocked, so
// they are absorbed.
[[noreturn]] void RunService(const DaemonFunc& daemon, const sigset_t& stop_signals);

}  // namespace cv::corvad
