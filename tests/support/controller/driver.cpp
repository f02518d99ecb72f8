#include "tests/support/controller/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "tests/testsupport/shell.h"

namespace cv::testcontroller {
namespace {

std::string Q(const std::string& text) { return testsupport::ShellQuote(text); }

}  // namespace

base::Error MakeServerCertificates(const std::string& dir, const std::string& subject_alt_name) {
  const std::string d = Q(dir);
  const std::string script =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
      " -out ca.pem -subj /CN=test-ca -days 2"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
      " -out server.csr -subj /CN=controller"
      " && printf 'subjectAltName=" +
      subject_alt_name +
      "\\n' > server.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile server.ext";
  const testsupport::ShellResult r = testsupport::RunShell("(" + script + ") 2>&1");
  if (r.exit_code != 0) return base::Errorf("making certificates: {}", r.output);
  return {};
}

base::Result<std::unique_ptr<TestController>> TestController::Start(
    const ControllerOptions& options) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    return base::Errorf("pipe: {}", std::strerror(errno));
  }
  std::vector<std::string> argv;
  if (!options.netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", options.netns};
  argv.insert(argv.end(), {"/usr/bin/python3", "-W", "ignore", CV_TEST_CONTROLLER_PY, "--listen",
                           options.listen, "--cert", options.cert, "--key", options.key,
                           "--client-ca", options.client_ca});
  if (!options.scenario.empty()) argv.insert(argv.end(), {"--scenario", options.scenario});
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  std::unique_ptr<TestController> controller(new TestController());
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
  controller->pid_ = pid;
  controller->stdin_fd_ = in_pipe[1];
  controller->stdout_fd_ = out_pipe[0];
  controller->reader_ = std::thread([c = controller.get()] { c->ReadEvents(); });
  base::Result<base::Json> listening = controller->Await("listening");
  if (!listening.ok()) return listening.error();
  controller->port_ = (*listening)["port"].get<std::uint16_t>();
  return controller;
}

TestController::~TestController() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // end of input ends the controller
  if (pid_ > 0) {
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) usleep(20000);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void TestController::Send(const std::string& command) {
  const std::string line = command + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(stdin_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void TestController::ReadEvents() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(stdout_fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      base::Result<base::Json> event = base::Parse(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (!event.ok()) continue;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(*event));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

base::Result<base::Json> TestController::Await(const std::function<bool(const base::Json&)>& match,
                                               std::size_t from, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = from;;) {
    for (; i < events_.size(); ++i) {
      if (match(events_[i])) {
        base::Json found = events_[i];
        found["index"] = i;
        return found;
      }
    }
    if (ended_) return base::Error::New("the controller ended");
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && i == events_.size()) {
      return base::Error::New("no such controller event");
    }
  }
}

base::Result<base::Json> TestController::Await(const std::string& event, std::size_t from,
                                               const std::string& text) {
  return Await(
      [&](const base::Json& e) {
        if (e.value("event", "") != event) return false;
        return text.empty() || e.value("text", "").find(text) != std::string::npos;
      },
      from);
}

std::vector<base::Json> TestController::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::size_t TestController::EventCount() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

}  // namespace cv::testcontroller
