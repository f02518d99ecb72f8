#include "pkg/profiles/status_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "pkg/filestore/trusted_path.h"

namespace cv::profiles {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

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

// Reads the pipe to its end, keeping the first kKeptOutput bytes.
std::string ReadOutput(int fd) {
  std::string kept;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kept;
    const std::size_t room = kKeptOutput - kept.size();
    kept.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
  }
}

base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  return base::Errorf("wait status {}", status);
}

}  // namespace

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& environment) {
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
  // The program starts with default signal handling and mask, whatever this process set.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  write_end.Close();
  if (rc != 0) return {.error = base::Errorf("fork/exec {}: {}", path, base::ErrnoText(rc))};

  ProgramRun run{.output = ReadOutput(read_end.get())};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = base::Errorf("wait: {}", base::ErrnoText(errno));
      return run;
    }
  }
  run.error = ExitError(status);
  return run;
}

std::string StatusDisplay::FindProgram(std::string_view search_path) {
  std::string_view rest = search_path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const std::string dir = entry.empty() ? "." : std::string(entry);
    const std::string path = dir + "/" + std::string(kStatusDisplayProgram);
    if (IsExecutableFile(path)) {
      base::Error refusal;
      if (dir.front() != '/') {
        refusal = base::Errorf("search path entry {} is not absolute", base::Quote(entry));
      } else {
        refusal = filestore::CheckTrustedPath(path);
      }
      if (!refusal) return path;
      if (refused_.insert(path).second) {
        log_.Warnf("status display script {} refused: {}", path, refusal);
      }
      return "";
    }
    if (colon == std::string_view::npos) return "";
    rest = rest.substr(colon + 1);
  }
}

void StatusDisplay::Show(std::string_view search_path, std::string_view status,
                         std::string_view error) {
  log_.Debugf("Runtime status: {}, Runtime error: {}", status, error);
  const std::string program = FindProgram(search_path);
  if (program.empty()) return;
  ProgramRun run = RunProgram(program, {"CV_RUNTIME_STATUS=" + std::string(status),
                                        "CV_RUNTIME_STATUS_ERR=" + std::string(error)});
  if (!run.error) return;
  while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
  log_.Debugf("> {}", run.output);
  log_.Errorf("error executing display script: {}", run.error);
}

}  // namespace cv::profiles
