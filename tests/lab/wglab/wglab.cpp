// wglab: one WireGuard engine for lab runs. Creates the TUN device NAME, runs an engine on it
// over a UDP bind, serves the UAPI on the unix socket PATH (any UAPI client, such as wgctl,
// configures it) and stops cleanly on SIGINT or SIGTERM. --offloads off opens the TUN device
// without segmentation and checksum offloads and the UDP sockets without segmented sends and
// coalesced receives (for comparison, and for kernels that refuse them).
//
//   wglab --tun NAME --uapi PATH [--offloads on|off] [--log-level LEVEL]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/config.h"
#include "logging/logger.h"
#include "wireguard/conn/udp_bind.h"
#include "wireguard/device/device.h"
#include "wireguard/ipc/uapi.h"
#include "wireguard/tun/native_tun.h"

namespace cv::wglab {
namespace {

struct Options {
  std::string tun;
  std::string uapi;
  wireguard::tun::Offloads offloads = wireguard::tun::Offloads::kOn;
  logging::Level level = logging::kInfoLevel;
};

constexpr std::string_view kUsage =
    "usage: wglab --tun NAME --uapi PATH [--offloads on|off] [--log-level LEVEL]\n";

base::Result<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return base::Errorf("flag {} needs a value", flag);
    const std::string_view value = argv[++i];
    if (flag == "--tun") {
      options.tun = value;
    } else if (flag == "--uapi") {
      options.uapi = value;
    } else if (flag == "--offloads") {
      if (value != "on" && value != "off") {
        return base::Errorf("--offloads takes on or off, not {}", value);
      }
      options.offloads =
          value == "on" ? wireguard::tun::Offloads::kOn : wireguard::tun::Offloads::kOff;
    } else if (flag == "--log-level") {
      CV_RETURN_IF_ERROR(options.level.Set(value));
    } else {
      return base::Errorf("unknown flag {}", flag);
    }
  }
  if (options.tun.empty() || options.uapi.empty()) {
    return base::Error::New("--tun and --uapi are required");
  }
  return options;
}

// The UAPI connections being served, each on a thread of its own, so that shutting down can
// end them.
class Connections {
 public:
  void Serve(wireguard::device::Device& engine, std::shared_ptr<wireguard::ipc::UAPIConn> conn) {
    std::lock_guard lock(mu_);
    open_.push_back(conn);
    threads_.emplace_back([&engine, conn] { engine.IpcHandle(conn); });
  }
  void CloseAll() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      for (const auto& weak : open_) {
        if (auto conn = weak.lock()) conn->Close();
      }
      threads.swap(threads_);
    }
    threads.clear();  // joins
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<wireguard::ipc::UAPIConn>> open_;
  std::vector<std::jthread> threads_;
};

int Run(const Options& options) {
  logging::InitLogger({logging::WithLevel(options.level)});
  const logging::Logger log = logging::NewLogger("WG");

  auto tun_device =
      wireguard::tun::CreateTUNWithRequestedGUID(options.tun, std::nullopt, 0, options.offloads);
  if (!tun_device.ok()) {
    log.Errorf("creating tunnel {}: {}", options.tun, tun_device.error());
    return 1;
  }
  wireguard::device::Logger engine_log{
      .Verbosef = wireguard::device::LogFunction([log](std::string_view line) { log.Trace(line); }),
      .Errorf = wireguard::device::LogFunction([log](std::string_view line) { log.Error(line); }),
  };
  std::shared_ptr<wireguard::tun::Device> tun_shared = std::move(*tun_device);
  const bool offloads = options.offloads == wireguard::tun::Offloads::kOn;
  std::unique_ptr<wireguard::device::Device> engine = wireguard::device::NewDevice(
      tun_shared, wireguard::conn::NewUDPBind({.offloads = offloads, .send_messages = {}}),
      engine_log);
  if (base::Error err = engine->Up()) {
    log.Errorf("bringing up {}: {}", options.tun, err);
    engine->Close();
    return 1;
  }
  auto listener = wireguard::ipc::UAPIListenAt(options.uapi);
  if (!listener.ok()) {
    log.Errorf("error listening on UAPI: {}", listener.error());
    engine->Close();
    return 1;
  }
  log.Infof("Engine on {} serves the UAPI on {}", options.tun, (*listener)->Addr());

  Connections connections;
  std::jthread acceptor([&] {
    for (;;) {
      auto conn = (*listener)->Accept();
      if (!conn.ok()) return;
      connections.Serve(*engine, std::move(*conn));
    }
  });

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  log.Infof("Stopping on signal {}", signal_number);

  (*listener)->Close().IgnoreError();  // stopping anyway
  acceptor.join();
  connections.CloseAll();
  engine->Close();
  log.Info("Stopped");
  return 0;
}

}  // namespace
}  // namespace cv::wglab

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits it and only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto options = cv::wglab::ParseOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "wglab: %s\n%s", options.error().Message().c_str(),
                 std::string(cv::wglab::kUsage).c_str());
    return 2;
  }
  return cv::wglab::Run(*options);
}
