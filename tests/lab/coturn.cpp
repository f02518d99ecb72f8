#include "tests/lab/coturn.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace cv::lab {

namespace {

// A loaded machine starts coturn slowly: a node that asks before it listens gets no answer and
// retries only much later.
constexpr auto kListenLimit = std::chrono::seconds(30);

}  // namespace

base::Result<std::unique_ptr<Coturn>> Coturn::Start(const Netns& ns, std::string_view address) {
  std::unique_ptr<Coturn> coturn(new Coturn(ns, fmt::format("/tmp/{}-coturn.pid", ns.name())));
  CV_ASSIGN_OR_RETURN(
      std::string pid,
      ns.Exec({"sh", "-c",
               fmt::format("turnserver -c /dev/null --stun-only --no-auth --no-cli "
                           "--listening-ip {} --listening-port 3478 --log-file stdout "
                           "--pidfile {} >/dev/null 2>&1 & echo $!",
                           address, coturn->pidfile_)}));
  coturn->pid_ = std::string(base::TrimSpace(pid));
  const auto deadline = std::chrono::steady_clock::now() + kListenLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto listening = ns.Exec({"ss", "-Hluna", "sport = :3478"});
    if (listening.ok() && !base::TrimSpace(*listening).empty()) return coturn;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Errorf("coturn did not listen on {}:3478 within {} s", address,
                      kListenLimit.count());
}

Coturn::~Coturn() { Stop().IgnoreError(); }  // the namespace goes anyway

base::Error Coturn::Stop() {
  if (pid_.empty()) return {};
  const std::string pid = std::exchange(pid_, "");
  base::Error err =
      ns_.Exec({"sh", "-c",
                fmt::format("kill {0}; while kill -0 {0} 2>/dev/null; do sleep 0.05; done", pid)})
          .error();
  std::remove(pidfile_.c_str());
  return err;
}

}  // namespace cv::lab
