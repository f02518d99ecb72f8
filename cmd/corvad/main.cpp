// The program entry of both roles: started under a file name containing "corvad" the executable
// is the agent, otherwise it is the command-line client `corva`.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corva/cmd/execute.h"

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
// cannot kill a view that is restoring the terminal. The thread ends with the process.
void StartSignalWatcher(cv::base::CancelFunc cancel) {
  std::thread([cancel = std::move(cancel)] {
    const sigset_t set = StopSignals();
    bool cancelled = false;
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0 || cancelled) continue;
      cancelled = true;
      cancel();
    }
  }).detach();
}

bool IsDaemonRole(const char* argv0) {
  if (argv0 == nullptr) return false;
  std::string_view name(argv0);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name.find("corvad") != std::string_view::npos;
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

int main(int argc, char** argv) {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int status = 1;
  if (IsDaemonRole(argc > 0 ? argv[0] : nullptr)) {
    std::cout << "Error: the agent role is not available in this build\n";
  } else {
    status = RunClient(argc, argv);
  }
  // Threads may still run (stream readers, the signal watcher): end without static destructors.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
