// The end-to-end lab for the web UI's browser tests: node a's agent serves its API and the web
// UI on http://127.0.0.1:5180 inside a's namespace and starts unregistered; b is registered and
// scans nothing, so its inventory answers that scanning is disabled.
//
// Prints one JSON line {"netns", "url"} when both agents run (or {"skip": why} and ends when the
// lab cannot run here), then takes commands on standard input, one a line, each answered by one
// line: "register" (the controller registers a) -> "registered", "stop" (a's agent) ->
// "stopped", "start" -> "started", "logs" -> the logs' tails on standard error, then "logs".
// The lab goes at the end of input, "quit", or SIGTERM, SIGINT or SIGHUP.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

#include "base/json.h"
#include "tests/lab/e2e/e2e_fixture.h"
#include "tests/lab/netns.h"

namespace cv::lab::e2e {
namespace {

int stop_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
}

void Reply(const std::string& line) { std::cout << line << std::endl; }

// The next line of standard input; false at its end or on a stop signal.
bool NextLine(std::string& pending, std::string& line) {
  for (;;) {
    if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    char buffer[256];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

int Run() {
  if (std::string why = LabUnavailableReason(); !why.empty()) {
    Reply(base::Json{{"skip", why}}.dump());
    return 0;
  }
  if (::pipe(stop_pipe) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);

  auto made = Lab::Create(LabOptions{.log_level = "info", .unjoined = {kA}});
  if (!made.ok()) {
    std::cerr << "lab: " << made.error().Message() << "\n";
    return 1;
  }
  std::unique_ptr<Lab> lab = std::move(*made);
  lab->SetEndpoint(kA, {.socket = "http://127.0.0.1:5180", .ui = true});
  for (int node : {kA, kB}) {
    if (base::Error err = lab->Start(node)) {
      std::cerr << kNodeSpecs[node].name << ": " << err.Message() << "\n";
      lab->PrintLogTails({kA, kB});
      return 1;
    }
  }
  Reply(base::Json{{"netns", lab->Node(kA).name()}, {"url", "http://127.0.0.1:5180/"}}.dump());

  std::string pending;
  for (std::string line; NextLine(pending, line);) {
    base::Error err;
    if (line == "quit") break;
    if (line == "register") {
      lab->SendToController(std::string("register ") + kNodeSpecs[kA].serial);
      Reply("registered");
    } else if (line == "stop") {
      err = lab->Stop(kA);
      if (!err) Reply("stopped");
    } else if (line == "start") {
      err = lab->Start(kA);
      if (!err) Reply("started");
    } else if (line == "logs") {
      std::cout.flush();
      // The tails go to standard error, where the test shows them.
      std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());
      lab->PrintLogTails({kA, kB});
      std::cout.rdbuf(out);
      Reply("logs");
    } else {
      Reply("unknown command " + line);
    }
    if (err) Reply("error " + err.Message());
  }
  return 0;
}

}  // namespace
}  // namespace cv::lab::e2e

int main() { return cv::lab::e2e::Run(); }
