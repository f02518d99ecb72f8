#include "pkg/utils/spawn/run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "base/wait_ready.h"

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

// Why reading stopped early: the limit passed, the context ended or the wait failed.
enum class Cut { kNone, kLimit, kContext, kFailed };

// Reads the pipe to its end, keeping the first kKeptOutput bytes, unless limited (ctx, or a
// child of it bound by the run's limit) ends first.
Cut ReadOutput(const base::Context& ctx, const base::Context& limited, int fd, std::string& kept,
               base::Error& failure) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    if (base::Error err = base::WaitReadable(limited, fd)) {
      if (ctx.Done()) return Cut::kContext;
      if (limited.Done()) return Cut::kLimit;
      failure = std::move(err);
      return Cut::kFailed;
    }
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

  auto [limited, cancel] = command.limit > base::Duration::zero()
                               ? base::WithTimeout(ctx, command.limit)
                               : base::WithCancel(ctx);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, command.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                               command.environment ? envp.data() : environ);
  write_end.Close();
  if (rc != 0) {
    return {.error = base::Errorf("fork/exec {}: {}", command.path, base::ErrnoText(rc))};
  }

  ProgramRun run;
  base::Error failure;
  const Cut cut = ReadOutput(ctx, limited, read_end.get(), run.output, failure);
  cancel();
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
    case Cut::kFailed:
      run.error = base::Errorf("{}: {}", command.path, failure);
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
