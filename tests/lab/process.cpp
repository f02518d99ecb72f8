#include "tests/lab/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <utility>

extern char** environ;

namespace cv::lab {

base::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("empty command");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return base::Errorf("pipe: {}", strerror(saved));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  pid_t pid = -1;
  const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawn_error != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return base::Errorf("starting {}: {}", argv[0], strerror(spawn_error));
  }
  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->stdin_fd_ = in_pipe[1];
  process->stdout_fd_ = out_pipe[0];
  process->reader_ = std::thread([p = process.get()] { p->ReadLines(); });
  return process;
}

Process::~Process() {
  ::close(stdin_fd_);
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 250 && !exited; ++i) {
    exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) ::usleep(20000);
  }
  if (!exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  reader_.join();  // ends at the end of its output
  ::close(stdout_fd_);
}

base::Error Process::Send(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("writing to the program: {}", strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void Process::ReadLines() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> complete;
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      complete.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    if (complete.empty()) continue;
    std::lock_guard lock(mu_);
    for (std::string& line : complete) lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  if (!pending.empty()) lines_.push_back(std::move(pending));
  ended_ = true;
  changed_.notify_all();
}

base::Result<std::pair<std::string, std::size_t>> Process::AwaitLine(
    const std::function<bool(std::string_view)>& match, std::size_t from,
    std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = from;;) {
    for (; i < lines_.size(); ++i) {
      if (match(lines_[i])) return std::pair{lines_[i], i};
    }
    if (ended_) return base::Error::New("the program ended");
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size()) {
      return base::Error::New("no such line");
    }
  }
}

base::Result<std::pair<std::string, std::size_t>> Process::AwaitLine(std::string_view text,
                                                                     std::size_t from) {
  return AwaitLine([text](std::string_view line) { return line.find(text) != line.npos; }, from);
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t Process::LineCount() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::size_t Process::CountLines(std::string_view text, std::size_t from) const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].find(text) != std::string::npos) ++count;
  }
  return count;
}

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return fmt::format("{}", fmt::join(lines_, "\n"));
}

}  // namespace cv::lab
