// The program entry of both roles: started under a path containing "corvad" (folders included)
// the executable is the agent, otherwise it is the command-line client `corva`. The agent runs
// in the console, or as a service with the first argument "service".
#include "cmd/corvad/entry.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "cmd/corva/cmd/execute.h"
#include "cmd/corvad/cmd/deps.h"
#include "cmd/corvad/cmd/fatal.h"
#include "cmd/corvad/cmd/root.h"
#include "cmd/corvad/service.h"
#include "pkg/filestore/folder_settings.h"

namespace {

// The signals that end a run. They are blocked in every thread (the mask is inherited), so only
// the watcher receives them, with sigwait.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Cancels the run on the first stop signal and absorbs every later one, so a second interrupt
// cannot kill a view that is restoring the terminal. The signals are read from a signalfd on the
// executor; the watch lasts as long as the process, which ends with _exit.
class SignalWatcher : public std::enable_shared_from_this<SignalWatcher> {
 public:
  SignalWatcher(int fd, cv::base::CancelFunc cancel)
      : readable_(cv::base::Executor::Get().io(), fd), cancel_(std::move(cancel)) {}

  void Arm() {
    readable_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                           if (!ec) self->OnReadable();
                         });
  }

 private:
  void OnReadable() {
    signalfd_siginfo info;
    bool received = false;
    while (::read(readable_.native_handle(), &info, sizeof info) == sizeof info) received = true;
    if (received && cancel_) std::exchange(cancel_, nullptr)();
    Arm();
  }

  boost::asio::posix::stream_descriptor readable_;
  cv::base::CancelFunc cancel_;  // empty once a stop signal came
};

void StartSignalWatcher(cv::base::CancelFunc cancel) {
  const sigset_t set = StopSignals();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("watching stop signals: {}", strerror(errno)));
  std::make_shared<SignalWatcher>(fd, std::move(cancel))->Arm();
}

// The whole path as started is tested, so a client copy in a folder named after the daemon runs
// the daemon.
bool IsDaemonRole(const char* argv0) {
  return argv0 != nullptr && std::string_view(argv0).find("corvad") != std::string_view::npos;
}

int RunConsoleDaemon(int argc, char** argv, const cv::corvad::Deps& deps) {
  auto [ctx, cancel] = cv::base::WithCancel(cv::base::Background());
  StartSignalWatcher(cancel);
  const cv::base::Error err =
      cv::corvad::Execute(ctx, std::vector<std::string>(argv, argv + argc), deps);
  if (!err) return 0;
  // A fatal start-up error prints alone; a bad command line as the command's error.
  std::cout << (cv::corvad::IsFatal(err) ? fmt::format("{}\n", err.Message())
                                         : fmt::format("Error: {}\n", err.Message()));
  return 1;
}

[[noreturn]] void RunDaemonService(int argc, char** argv, cv::corvad::Deps deps) {
  std::vector<std::string> args(argv, argv + argc);
  args.erase(args.begin() + 1);  // "service"
  deps.ready = [] { cv::corvad::NotifyServiceManager("READY=1"); };
  cv::corvad::RunService(
      [args = std::move(args), deps = std::move(deps)](const cv::base::Context& ctx) {
        return cv::corvad::Execute(ctx, args, deps);
      },
      StopSignals());
}

int RunClient(int argc, char** argv) {
  auto [ctx, cancel] = cv::base::WithCancel(cv::base::Background());
  StartSignalWatcher(cancel);
  const cv::base::Error err = cv::corva::Execute(ctx, argc, argv);
  if (err) {
    std::cout << fmt::format("Error: {}\n", err.Message());
    return 1;
  }
  return 0;
}

}  // namespace

[[noreturn]] void cv::corvad::RunEntry(int argc, char** argv, const Deps& daemon_deps) {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  cv::filestore::ApplyProgramDataEnv();
  int status = 1;
  try {
    if (!IsDaemonRole(argc > 0 ? argv[0] : nullptr)) {
      status = RunClient(argc, argv);
    } else if (argc > 1 && std::string_view(argv[1]) == "service") {
      RunDaemonService(argc, argv, daemon_deps);
    } else {
      status = RunConsoleDaemon(argc, argv, daemon_deps);
    }
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n";
    status = 1;
  }
  // Threads may still run (stream readers, the executor): end without static destructors.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
