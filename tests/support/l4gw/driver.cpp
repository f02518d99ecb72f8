#include "tests/support/l4gw/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace cv::testl4gw {

base::Result<std::unique_ptr<TestGateway>> TestGateway::Start() {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    return base::Errorf("pipe: {}", std::strerror(errno));
  }
  std::vector<std::string> argv = {"/usr/bin/python3", "-W", "ignore", CV_TEST_L4GW_PY};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  std::unique_ptr<TestGateway> gateway(new TestGateway());
  const pid_t pid = fork();
  if (pid < 0) return base::Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  gateway->pid_ = pid;
  gateway->stdin_fd_ = in_pipe[1];
  gateway->stdout_fd_ = out_pipe[0];
  const base::Json listening = gateway->ReadLine();
  if (!listening.is_object() || !listening.contains("port")) {
    return base::Error::New("gateway.py did not start");
  }
  gateway->port_ = listening["port"].get<std::uint16_t>();
  return gateway;
}

TestGateway::~TestGateway() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string TestGateway::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

base::Json TestGateway::ReadLine() {
  for (;;) {
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      base::Result<base::Json> parsed = base::Parse(line);
      return parsed.ok() ? *parsed : base::Json(line);
    }
    char buffer[4096];
    const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void TestGateway::Send(const std::string& command) {
  const std::string line = command + "\n";
  if (write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  for (base::Json j = ReadLine(); !j.is_null(); j = ReadLine()) {
    if (j == "ok") return;
    requests_.push_back(std::move(j));
  }
}

std::vector<base::Json> TestGateway::Requests() {
  Send("");
  return std::exchange(requests_, {});
}

}  // namespace cv::testl4gw
