#include "pkg/utils/spawn/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace cv::spawn {
namespace {

// Spawn attributes and file actions, released on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  return base::Errorf("wait status {}", status);
}

// Why reading stopped early: the limit passed or the context ended.
enum class Cut { kNone, kLimit, kContext };

// Reads the pipe to its end, keeping the first kKeptOutput bytes, unless the deadline passes or
// woken (an eventfd the context's end signals) becomes readable first.
Cut ReadOutput(int fd, int woken, std::optional<base::Clock::time_point> deadline,
               std::string& kept) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - base::Clock::now();
      if (left <= base::Clock::duration::zero()) return Cut::kLimit;
      // Rounded up, so that the wait never ends just before the deadline.
      timeout_ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    std::array<pollfd, 2> fds = {pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                                 pollfd{.fd = woken, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Cut::kNone;
    if (fds[1].revents != 0) return Cut::kContext;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Cut::kNone;
    const std::size_t room = kKeptOutput - kept.size();
    kept.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
  }
}

}  // namespace

ProgramRun RunProgram(const base::Context& ctx, const Command& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {.error = base::Errorf("pipe: {}", base::ErrnoText(errno))};
  }
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  base::UniqueFd woken(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!woken.valid()) return {.error = base::Errorf("eventfd: {}", base::ErrnoText(errno))};

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The program starts with default signal handling and mask, whatever this process set, and
  // in a process group of its own (led by itself).
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = {const_cast<char*>(command.path.c_str())};
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.environment) {
    for (const std::string& entry : *command.environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
  }

  std::optional<base::Clock::time_point> deadline;
  if (command.limit > base::Duration::zero()) deadline = base::Clock::now() + command.limit;

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, command.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                               command.environment ? envp.data() : environ);
  write_end.Close();
  if (rc != 0) {
    return {.error = base::Errorf("fork/exec {}: {}", command.path, base::ErrnoText(rc))};
  }

  ProgramRun run;
  Cut cut;
  {
    const int woken_fd = woken.get();
    base::DoneRegistration on_done = ctx.OnDone([woken_fd] {
      const std::uint64_t one = 1;
      // A full counter is signalled already.
      (void)!::write(woken_fd, &one, sizeof one);
    });
    cut = ReadOutput(read_end.get(), woken_fd, deadline, run.output);
  }
  if (cut != Cut::kNone) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = base::Errorf("wait: {}", base::ErrnoText(errno));
      return run;
    }
  }
  switch (cut) {
    case Cut::kLimit:
      run.error =
          base::Errorf("{}: timed out after {}", command.path, base::FormatDuration(command.limit));
      break;
    case Cut::kContext:
      run.error = base::Errorf("{}: {}", command.path, ctx.Err());
      break;
    case Cut::kNone:
      run.error = ExitError(status);
      break;
  }
  return run;
}

std::string CommandLine(const Command& command) {
  std::string line = command.path;
  for (const std::string& arg : command.args) line += " " + arg;
  return line;
}

std::string TrimmedOutput(std::string output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

}  // namespace cv::spawn
