#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "pkg/platform/platdns/command_runner.h"

extern char** environ;

namespace cv::platdns {
namespace {

enum class Capture { kNothing, kStdout, kStdoutAndStderr };

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

CommandOutput Execute(const std::string& program, const std::vector<std::string>& args,
                      Capture capture) {
  CommandOutput result;
  if (program.empty() || program[0] != '/') {
    result.error = base::Errorf("program {} is not an absolute path", base::Quote(program));
    return result;
  }
  int pipe_fds[2] = {-1, -1};
  if (capture != Capture::kNothing && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = base::Errorf("creating output pipe for {}: {}", program, base::ErrnoText(errno));
    return result;
  }
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::kNothing) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  }
  if (capture == Capture::kStdoutAndStderr) {
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn (not posix_spawnp): the program is an absolute path, never searched for.
  if (int err = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
      err != 0) {
    result.error = base::Errorf("fork/exec {}: {}", program, base::ErrnoText(err));
    return result;
  }
  write_end.Close();
  if (read_end.get() >= 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = base::Errorf("waiting for {}: {}", program, base::ErrnoText(errno));
      return result;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = base::Errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.error = base::Errorf("signal: {}", base::SignalText(WTERMSIG(status)));
  }
  return result;
}

class SystemCommandRunner : public CommandRunner {
 public:
  base::Error Run(const std::string& program, const std::vector<std::string>& args) override {
    return Execute(program, args, Capture::kNothing).error;
  }
  CommandOutput Output(const std::string& program, const std::vector<std::string>& args) override {
    return Execute(program, args, Capture::kStdout);
  }
  CommandOutput CombinedOutput(const std::string& program,
                               const std::vector<std::string>& args) override {
    return Execute(program, args, Capture::kStdoutAndStderr);
  }
};

}  // namespace

std::shared_ptr<CommandRunner> NewSystemCommandRunner() {
  return std::make_shared<SystemCommandRunner>();
}

}  // namespace cv::platdns
