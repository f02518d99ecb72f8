#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "base/thread_name.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "cmd/corvad/service.h"

namespace cv::corvad {

void ServiceLogger::Info(std::string_view text) const { Write("<6>", text); }
void ServiceLogger::Error(std::string_view text) const { Write("<3>", text); }

void ServiceLogger::Write(std::string_view prefix, std::string_view text) const {
  const std::string line = fmt::format("{}{}\n", prefix, text);
  // One write per record keeps lines of different threads apart; a failed write has no other
  // place to go.
  [[maybe_unused]] const ssize_t written = ::write(fd_, line.data(), line.size());
}

std::unique_ptr<ServiceLogger> NewServiceLogger() {
  if (::fcntl(STDERR_FILENO, F_GETFD) == -1) return nullptr;
  return std::make_unique<ServiceLogger>(STDERR_FILENO);
}

void NotifyServiceManager(const char* state) {
  // Without a service manager (no NOTIFY_SOCKET) this does nothing; a failure to reach one
  // leaves the service manager's own timeouts to act.
  [[maybe_unused]] const int sent = sd_notify(0, state);
}

program::program(DaemonFunc daemon, const ServiceLogger* logger,
                 std::chrono::steady_clock::duration stop_deadline, std::function<void()> on_exit)
    : daemon_(std::move(daemon)),
      stop_deadline_(stop_deadline),
      on_exit_(std::move(on_exit)),
      logger(logger) {}

void program::LogInfo(std::string_view text) const {
  if (logger != nullptr) logger->Info(text);
}

void program::ReportDaemon(std::string_view what) const {
  if (logger != nullptr) {
    logger->Error(fmt::format("daemon {}", what));
  } else {
    std::fputs(fmt::format("Daemon {}\n", what).c_str(), stdout);
  }
}

base::Error program::Start() {
  LogInfo("Starting service");
  done = base::MakeChan<bool>(1);
  auto [ctx, cancel_daemon] = base::WithCancel(base::Background());
  cancel = cancel_daemon;
  thread_ = std::jthread([this, ctx = ctx, done = done] {
    base::SetThreadName("daemon");
    if (base::Error err = daemon_(ctx)) {
      ReportDaemon(fmt::format("error: {}", err));
      // The service manager sees the failure and may restart the service.
      exit_code_.store(1);
    }
    done->Close();
    if (on_exit_) on_exit_();
  });
  return {};
}

void program::JoinIfEnded() {
  if (done && done->Closed() && thread_.joinable()) thread_.join();
}

base::Error program::Stop() {
  LogInfo("Stopping service");
  NotifyServiceManager("STOPPING=1");
  if (cancel) cancel();
  if (!done) return {};
  auto [deadline, release] = base::WithTimeout(base::Background(), stop_deadline_);
  base::Result<bool> ended = done->Recv(deadline);
  release();
  if (!ended.ok() && ended.error().Is(base::DeadlineExceeded)) {
    // A stop cut short is not a clean one.
    ReportDaemon(fmt::format(
        "did not stop within {}",
        base::FormatDuration(std::chrono::duration_cast<base::Duration>(stop_deadline_))));
    exit_code_.store(1);
  }
  return {};
}

void RunService(const DaemonFunc& daemon, const sigset_t& stop_signals) {
  const std::unique_ptr<ServiceLogger> logger = NewServiceLogger();
  base::UniqueFd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  base::UniqueFd daemon_ended(::eventfd(0, EFD_CLOEXEC));
  if (!signals.valid() || !daemon_ended.valid()) {
    std::fputs("Service run failed: cannot wait for stop signals\n", stdout);
    std::fflush(nullptr);
    ::_exit(1);
  }
  program service(daemon, logger.get(), kStopDeadline, [fd = daemon_ended.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
  });
  service.Start().IgnoreError();  // Start never fails
  pollfd waits[] = {{signals.get(), POLLIN, 0}, {daemon_ended.get(), POLLIN, 0}};
  while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
  }
  if ((waits[0].revents & POLLIN) != 0) service.Stop().IgnoreError();  // Stop never fails
  const int status = service.ExitCode();
  // A daemon still stopping past the deadline is cut short: the process ends without it.
  service.JoinIfEnded();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace cv::corvad
