// cv_relay_lab_node: one relay client node for lab tests. With --server, its connection manager
// keeps one relay connection to SERVER, with this node's serial and, given --cert and --key, its
// certificate; its datagrams go through the datapath multiplexer. With --region instead, it runs
// the whole relay client over that topology (one zone per region): probing, the home region and
// its servers. It reads commands from standard input and writes events to standard output, one
// line each; the client's log goes to standard error.
//
//   cv_relay_lab_node --serial S --server HOST[:PORT] [--cert F --key F] [--hosts F]
//                     [--manager] [--handshake-timeout-ms N] [--log-level LEVEL]
//   cv_relay_lab_node --serial S --region ID=HOST[,HOST...] [--region ...] [--cert F --key F]
//                     [--hosts F] [--probe-interval-ms N] [--smoothing-s X]
//                     [--relative-threshold X] [--absolute-threshold-ms N] [--log-level LEVEL]
//
// --hosts binds F over /etc/hosts (run it in a private mount namespace, as `ip netns exec`
// gives); --manager starts the platform's network manager, so dials follow underlay routes.
//
// Commands:                           Events:
//   peer SERIAL       a path to SERIAL    event up true|false, event peer SERIAL
//   sink SERIAL       a path that counts  event packet SOURCE LENGTH HEX  (SOURCE in Base64)
//   send SERIAL HEX   one datagram        event sent N | event send-failed ERROR
//   flood SERIAL N    N writer threads    event write-hung
//   stop              ends the flood      event flood CALLS WRITTEN FAILED
//   count             the sinks' count    event count N
//   state             the current state   event state NAME
// With --region:
//   servers SERIAL H1,H2  the peer's relay servers (- for none)
//                                         event selected H1,H2 (- for none), event available
//                                         true|false, event servers SERIAL | event
//                                         servers-failed ERROR
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errno_text.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/strings.h"
#include "logging/config.h"
#include "logging/logger.h"
#include "pkg/cryptography/tls_certificate.h"
#include "pkg/cryptography/x509_key_pair.h"
#include "pkg/filestore/files.h"
#include "pkg/platform/platform.h"
#include "pkg/relay/conn.h"
#include "pkg/relay/connection_manager.h"
#include "pkg/relay/datapath_mux.h"
#include "pkg/relay/relay_client.h"
#include "pkg/relay/topology.h"
#include "tests/lab/command.h"

namespace cv::relaylab {
namespace {

using Clock = std::chrono::steady_clock;

// A write call in flight this long is taken as hung: a bound far beyond any copy into a queue.
constexpr auto kHungWrite = std::chrono::seconds(2);
constexpr std::size_t kFloodDatagramSize = 1420;
constexpr char kUserAgent[] = "corvad-relay-lab/1";

struct Options {
  std::string serial;
  std::string server;
  std::string cert;
  std::string key;
  std::string hosts;
  bool manager = false;
  std::chrono::milliseconds handshake_timeout{0};
  logging::Level level = logging::kDebugLevel;
  relay::Topology topology;  // regions given: the whole relay client runs
  relay::Timings timings;
  relay::Thresholds thresholds;
};

std::optional<long long> ParseNumber(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<double> ParseDecimal(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// "-" for none, else the words between commas.
std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> words;
  if (text == "-") return words;
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    words.emplace_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return words;
}

// ID=HOST[,HOST...]: a region of one zone.
base::Result<relay::Region> ParseRegion(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == 0 || equals == std::string_view::npos || equals + 1 == text.size()) {
    return base::Errorf("--region takes ID=HOST[,HOST...], not {}", text);
  }
  relay::Region region;
  region.id = region.name = std::string(text.substr(0, equals));
  relay::Zone zone;
  zone.id = zone.name = region.id + "-zone";
  zone.region_id = region.id;
  for (std::string& host : SplitCommas(text.substr(equals + 1))) {
    relay::Server server;
    server.hostname = std::move(host);
    server.region_id = region.id;
    server.zone_id = zone.id;
    zone.servers.push_back(std::move(server));
  }
  region.zones.push_back(std::move(zone));
  return region;
}

std::string JoinHostnames(const relay::Servers& servers) {
  std::string joined;
  for (const relay::Server& server : servers) {
    joined += (joined.empty() ? "" : ",") + server.hostname;
  }
  return joined.empty() ? "-" : joined;
}

base::Result<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--manager") {
      options.manager = true;
      continue;
    }
    if (i + 1 >= argc) return base::Errorf("flag {} needs a value", flag);
    const std::string value = argv[++i];
    if (flag == "--serial") {
      options.serial = value;
    } else if (flag == "--server") {
      options.server = value;
    } else if (flag == "--cert") {
      options.cert = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--hosts") {
      options.hosts = value;
    } else if (flag == "--handshake-timeout-ms") {
      std::optional<long long> ms = ParseNumber(value);
      if (!ms) return base::Errorf("--handshake-timeout-ms takes milliseconds, not {}", value);
      options.handshake_timeout = std::chrono::milliseconds(*ms);
    } else if (flag == "--log-level") {
      CV_RETURN_IF_ERROR(options.level.Set(value));
    } else if (flag == "--region") {
      CV_ASSIGN_OR_RETURN(relay::Region region, ParseRegion(value));
      options.topology.regions.push_back(std::move(region));
    } else if (flag == "--probe-interval-ms" || flag == "--absolute-threshold-ms") {
      std::optional<long long> ms = ParseNumber(value);
      if (!ms) return base::Errorf("{} takes milliseconds, not {}", flag, value);
      (flag == "--probe-interval-ms" ? options.timings.probe_interval
                                     : options.thresholds.absolute_latency_threshold) =
          std::chrono::milliseconds(*ms);
    } else if (flag == "--smoothing-s" || flag == "--relative-threshold") {
      std::optional<double> number = ParseDecimal(value);
      if (!number) return base::Errorf("{} takes a number, not {}", flag, value);
      (flag == "--smoothing-s" ? options.thresholds.smoothing_time_constant
                               : options.thresholds.relative_latency_threshold) = *number;
    } else {
      return base::Errorf("unknown flag {}", flag);
    }
  }
  if (options.serial.empty() || options.server.empty() == options.topology.regions.empty()) {
    return base::Error::New("--serial and either --server or --region are required");
  }
  if (options.cert.empty() != options.key.empty()) {
    return base::Error::New("--cert and --key go together");
  }
  return options;
}

// Events are whole lines, each in one write where the pipe allows, so they never mix with each
// other or with log lines.
void Emit(const std::string& line) {
  static base::Mutex mu;
  const std::string text = line + "\n";
  base::MutexLock lock(mu);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &value) != 1) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// Writer threads at full rate through one peer's path, with a watchdog on every call.
class Flood {
 public:
  Flood(relay::PeerConn* peer, int threads) {
    for (int i = 0; i < threads; ++i) {
      slots_.push_back(std::make_unique<Slot>());
    }
    for (auto& slot : slots_) {
      writers_.emplace_back([this, peer, slot = slot.get()] { Write(peer, *slot); });
    }
    watchdog_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  }
  ~Flood() {
    stop_ = true;
    writers_.clear();  // joins
    watchdog_.request_stop();
    watchdog_ = {};
    Emit(fmt::format("event flood {} {} {}", calls_.load(), written_.load(), failed_.load()));
  }

 private:
  struct Slot {
    std::atomic<std::int64_t> started_ns{0};  // 0: no call in flight
  };

  void Write(relay::PeerConn* peer, Slot& slot) {
    std::vector<std::uint8_t> datagram(kFloodDatagramSize, 0x5a);
    const std::span<const std::uint8_t> packets[1] = {datagram};
    while (!stop_) {
      slot.started_ns = Clock::now().time_since_epoch().count();
      auto [written, err] = peer->WriteBatch(packets);
      slot.started_ns = 0;
      ++calls_;
      written_ += written;
      if (err) ++failed_;
    }
  }

  void Watch(const std::stop_token& stop) {
    bool reported = false;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::int64_t now = Clock::now().time_since_epoch().count();
      for (const auto& slot : slots_) {
        const std::int64_t started = slot->started_ns;
        if (started != 0 && !reported && std::chrono::nanoseconds(now - started) > kHungWrite) {
          Emit("event write-hung");
          reported = true;
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::jthread> writers_;
  std::jthread watchdog_;
};

base::Error BindHostsFile(const std::string& path) {
  if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return base::Errorf("binding {} over /etc/hosts: {}", path, base::ErrnoText(errno));
  }
  return {};
}

class Node {
 public:
  base::Error Start(const Options& options) {
    transport::IdentityConfig identity;
    identity.serial = options.serial;
    identity.user_agent = kUserAgent;
    if (!options.cert.empty()) {
      CV_ASSIGN_OR_RETURN(
          auto pair, cryptography::LoadX509KeyPair(options.cert, options.key, filestore::ReadFile));
      identity.node_certificate =
          std::make_shared<const cryptography::TLSCertificate>(cryptography::TLSCertificate{pair});
    }
    if (!options.topology.regions.empty()) {
      client_ = relay::NewRelayClient({
          .identity = identity,
          .topology = options.topology,
          .tunnel_mtu = 1500,
          .timings = options.timings,
          .thresholds = options.thresholds,
          .on_selected_servers_changed =
              [](const relay::Servers& servers) {
                Emit("event selected " + JoinHostnames(servers));
              },
          .on_selected_path_availability_changed =
              [](bool available) {
                Emit(fmt::format("event available {}", available ? "true" : "false"));
              },
      });
      return {};
    }
    mux_ = relay::NewDatapathMux(logging::NewInstanceLogger("Relay", "Datapath"));
    relay::ConnDeps deps;
    deps.handshake_timeout = options.handshake_timeout;
    manager_ = std::make_unique<relay::ConnectionManager>(
        identity,
        [deps](relay::ConnConfig config) {
          return relay::NewConnWithDeps(std::move(config), deps);
        },
        relay::NewInboundPacketPool(transport::PacketBufferSizeForTunnelMTU(1500)),
        logging::NewInstanceLogger("Relay", "Client"),
        [](const std::string&, bool up) {
          Emit(fmt::format("event up {}", up ? "true" : "false"));
        },
        [mux = mux_](const std::string&, transport::RoutedPacket packet) {
          mux->HandleInboundPacket(std::move(packet));
        },
        /*start_report_loop=*/false);
    CV_RETURN_IF_ERROR(manager_->SetOwnerServers(options.serial, {options.server}));
    server_ = options.server;
    const std::vector<std::shared_ptr<relay::Conn>> conns = manager_->ConnsForServers({server_});
    mux_->SetSelectedConns(relay::SelectedConns(conns.begin(), conns.end()));
    return {};
  }

  void Stop() {
    flood_.reset();
    for (auto& [serial, peer] : peers_) peer->Close().IgnoreError();  // never fails
    peers_.clear();
    if (manager_) manager_->Close();
    if (client_) client_->Close();
  }

  void Handle(const std::vector<std::string>& words) {
    if (words.empty()) return;
    const std::string& command = words[0];
    if ((command == "peer" || command == "sink") && words.size() == 2) {
      Peer(words[1], command == "sink");
      Emit("event peer " + words[1]);
    } else if (command == "send" && words.size() == 3) {
      Send(words[1], words[2]);
    } else if (command == "flood" && words.size() == 3) {
      std::optional<long long> threads = ParseNumber(words[2]);
      if (!threads || *threads < 1 || *threads > 64) {
        Emit("event flood-failed thread count " + words[2]);
        return;
      }
      flood_.reset();
      flood_ = std::make_unique<Flood>(Peer(words[1]), static_cast<int>(*threads));
    } else if (command == "stop") {
      flood_.reset();
    } else if (command == "count") {
      Emit(fmt::format("event count {}", counted_->load()));
    } else if (command == "servers" && words.size() == 3 && client_) {
      if (base::Error err = client_->SetPeerRelayServers(words[1], SplitCommas(words[2]))) {
        Emit("event servers-failed " + err.Message());
      } else {
        Emit("event servers " + words[1]);
      }
    } else if (command == "state" && manager_) {
      std::shared_ptr<relay::Conn> conn = manager_->ConnsForServers({server_}).front();
      Emit("event state " + (conn ? conn->State() : std::string("none")));
    } else {
      Emit("event unknown-command " + command);
    }
  }

 private:
  relay::PeerConn* Peer(const std::string& serial, bool sink = false) {
    auto it = peers_.find(serial);
    if (it != peers_.end()) return it->second.get();
    transport::PacketBatchReceiver receiver =
        [sink, counted = counted_](std::span<transport::RoutedPacket> packets) {
          for (transport::RoutedPacket& packet : packets) {
            if (sink) {
              ++*counted;
              packet.packet.Release();
              continue;
            }
            const auto bytes = packet.packet.Bytes();
            Emit(fmt::format("event packet {} {} {}", packet.addr->String(), bytes.size(),
                             base::HexLower(bytes)));
            packet.packet.Release();
          }
          return base::Error();
        };
    auto peer = client_ ? client_->AcquirePeerConn(serial, std::move(receiver))
                        : mux_->AcquirePeerConn(serial, std::move(receiver));
    return peers_.emplace(serial, std::move(peer)).first->second.get();
  }

  void Send(const std::string& serial, const std::string& hex) {
    std::optional<std::vector<std::uint8_t>> datagram = ParseHex(hex);
    if (!datagram) {
      Emit("event send-failed not hex");
      return;
    }
    const std::span<const std::uint8_t> packets[1] = {*datagram};
    auto [written, err] = Peer(serial)->WriteBatch(packets);
    if (err) {
      Emit("event send-failed " + err.Message());
    } else {
      Emit(fmt::format("event sent {}", written));
    }
  }

  std::shared_ptr<relay::DatapathMux> mux_;
  std::unique_ptr<relay::ConnectionManager> manager_;
  std::unique_ptr<relay::RelayClient> client_;
  std::string server_;
  std::map<std::string, std::unique_ptr<relay::PeerConn>> peers_;
  std::unique_ptr<Flood> flood_;
  const std::shared_ptr<std::atomic<std::uint64_t>> counted_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

int Main(int argc, char** argv) {
  base::Result<Options> options = ParseOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "cv_relay_lab_node: %s\n", options.error().Message().c_str());
    return 2;
  }
  logging::InitLogger({logging::WithLevel(options->level)});
  if (!options->hosts.empty()) {
    if (base::Error err = BindHostsFile(options->hosts)) {
      std::fprintf(stderr, "cv_relay_lab_node: %s\n", err.Message().c_str());
      return 1;
    }
  }
  std::shared_ptr<platnet::Manager> manager;
  if (options->manager) {
    platform::Init();
    manager = platform::NetworkManager();
    if (base::Error err = manager->Start(base::Context::Background())) {
      std::fprintf(stderr, "cv_relay_lab_node: starting the network manager: %s\n",
                   err.Message().c_str());
      return 1;
    }
  }
  Node node;
  if (base::Error err = node.Start(*options)) {
    std::fprintf(stderr, "cv_relay_lab_node: %s\n", err.Message().c_str());
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    node.Handle(lab::SplitWords(line));
  }
  node.Stop();
  if (manager) manager->Stop();
  Emit("event closed");
  return 0;
}

}  // namespace
}  // namespace cv::relaylab

int main(int argc, char** argv) { return cv::relaylab::Main(argc, argv); }
