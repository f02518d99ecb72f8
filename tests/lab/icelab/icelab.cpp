// icelab: one node's direct peer paths for lab runs under `ip netns exec`. It starts the platform
// (its namespace's network manager), a transport on the overlay port and, per peer it is told
// about, a peer handle that sends a numbered datagram stream. JSON lines carry what two nodes
// would signal, so a test relays them between two instances:
//
//   out {"event":"candidate","type":"host","endpoint":"10.1.0.2:51820"}
//   out {"event":"path","peer":"b","kind":"direct","endpoint":"...","local_type":"host",
//        "remote_type":"prflx","t_ms":1234}
//   out {"event":"stats","peer":"b","sent":10,"received":9,"t_ms":1300}
//   in  {"op":"peer","serial":"b","ufrag":..,"password":..,"peer_ufrag":..,"peer_password":..,
//        "role":"controlling"|"controlled","tie_breaker":10,"peer_tie_breaker":9}
//   in  {"op":"candidate","peer":"b","type":"host","endpoint":"10.2.0.2:51820","priority":N}
//
//   icelab --serial a --port 51820 --relay HOST[:PORT] [--cert F --key F] [--hosts F]
//          [--stun stun:HOST:PORT] [--log-level debug]
// The relay server carries what finds no direct path ("kind":"relay" while it does). --hosts binds
// F over /etc/hosts (the private mount namespace of `ip netns exec`), so HOST can be named there.
// Times are milliseconds since start. Logs go to standard error.
#include <sys/mount.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/errno_text.h"
#include "base/json.h"
#include "logging/config.h"
#include "logging/logger.h"
#include "pkg/cryptography/tls_certificate.h"
#include "pkg/cryptography/x509_key_pair.h"
#include "pkg/datapath/peer_handle.h"
#include "pkg/datapath/transport.h"
#include "pkg/filestore/files.h"
#include "pkg/ice/conn_default.h"
#include "pkg/platform/platform.h"
#include "pkg/transport/transport.h"
#include "tests/lab/icelab/lab_relay_client.h"

namespace cv::icelab {
namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

std::int64_t SinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStart).count();
}

std::mutex out_mu;
void Emit(const base::Json& line) {
  std::lock_guard lock(out_mu);
  std::cout << line.dump() << std::endl;
}

struct Peer {
  std::string serial;
  std::shared_ptr<datapath::PeerHandle> handle;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  transport::ActivePathInfo last_path;
};

struct Options {
  std::string serial;
  std::uint16_t port = 51820;
  std::vector<std::string> stun;
  std::string relay;
  std::string cert;
  std::string key;
  std::string hosts;
  logging::Level level = logging::kInfoLevel;
};

base::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return base::Errorf("{} needs a value", arg);
    const std::string value = argv[++i];
    if (arg == "--serial") {
      o.serial = value;
    } else if (arg == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (arg == "--stun") {
      o.stun.push_back(value);
    } else if (arg == "--relay") {
      o.relay = value;
    } else if (arg == "--cert") {
      o.cert = value;
    } else if (arg == "--key") {
      o.key = value;
    } else if (arg == "--hosts") {
      o.hosts = value;
    } else if (arg == "--log-level") {
      CV_RETURN_IF_ERROR(o.level.Set(value));
    } else {
      return base::Errorf("unknown argument {}", arg);
    }
  }
  if (o.serial.empty() || o.relay.empty()) {
    return base::Error::New("--serial and --relay are required");
  }
  if (o.cert.empty() != o.key.empty()) return base::Error::New("--cert and --key go together");
  return o;
}

ice::CandidateType TypeOf(std::string_view text) {
  if (text == "srflx") return ice::kCandidateTypeServerReflexive;
  if (text == "prflx") return ice::kCandidateTypePeerReflexive;
  if (text == "relay") return ice::kCandidateTypeRelay;
  return ice::kCandidateTypeHost;
}

class Lab {
 public:
  explicit Lab(Options options) : options_(std::move(options)) {}

  base::Error Run() {
    if (!options_.hosts.empty() &&
        ::mount(options_.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return base::Errorf("binding {} over /etc/hosts: {}", options_.hosts, base::ErrnoText(errno));
    }
    transport::IdentityConfig identity{
        .serial = options_.serial, .node_certificate = nullptr, .user_agent = "icelab"};
    if (!options_.cert.empty()) {
      CV_ASSIGN_OR_RETURN(auto pair, cryptography::LoadX509KeyPair(options_.cert, options_.key,
                                                                   filestore::ReadFile));
      identity.node_certificate =
          std::make_shared<const cryptography::TLSCertificate>(cryptography::TLSCertificate{pair});
    }
    platform::Init();
    const auto networking = platform::NetworkManager();
    if (base::Error err = networking->Start(base::Background()); err) return err;
    datapath::TransportOptions options;
    options.new_relay_client = [this](datapath::RelayClientConfig config) {
      return NewLabRelayClient(options_.relay, std::move(config));
    };
    options.sock.new_conn = [this](const ice::DialConfig& c,
                                   ice::Sock& sock) -> base::Result<std::shared_ptr<ice::Conn>> {
      auto conn = ice::NewConn(c, sock);
      std::lock_guard lock(mu_);
      conns_[c.auth.peer_serial] = conn;
      return std::shared_ptr<ice::Conn>(conn);
    };
    transport_ = datapath::Transport::New(std::move(identity), false, std::move(options));
    datapath::TransportListenConfig listen;
    listen.port = options_.port;
    listen.tunnel_mtu = 1280;
    listen.networking = networking;
    listen.stun_server_urls = options_.stun;
    listen.on_local_candidate_delta = [](datapath::Transport&,
                                         const std::vector<ice::LocalCandidateDelta>& deltas) {
      for (const auto& d : deltas) {
        if (d.type != ice::kLocalCandidateAdded) continue;
        base::Json line = base::Json::object();
        line["event"] = "candidate";
        line["type"] = std::string(ice::CandidateTypeString(d.candidate->Type()));
        line["endpoint"] = d.candidate->Endpoint().String();
        line["priority"] = d.candidate->Priority();
        Emit(line);
      }
    };
    if (base::Error err = transport_->Listen(std::move(listen)); err) return err;
    std::thread sender([this] { SendLoop(); });
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.empty()) continue;
      if (base::Error err = Handle(text); err) {
        std::cerr << "icelab: " << err.Message() << std::endl;
      }
    }
    stopping_ = true;
    sender.join();
    for (auto& [serial, peer] : peers_) peer->handle->Close().IgnoreError();  // on the way out
    transport_->Close().IgnoreError();
    networking->Stop();
    return {};
  }

 private:
  base::Error Handle(const std::string& text) {
    CV_ASSIGN_OR_RETURN(const base::Json in, base::Parse(text));
    const std::string op = in.value("op", "");
    if (op == "peer") return AddPeer(in);
    if (op == "candidate") {
      std::shared_ptr<Peer> peer = Find(in.value("peer", ""));
      if (!peer) return base::Errorf("unknown peer {}", in.value("peer", ""));
      auto endpoint = base::ParseAddrPort(in.value("endpoint", ""));
      if (!endpoint.ok()) return endpoint.error();
      auto candidate = std::make_shared<ice::CandidateImpl>(
          ice::CandidateImpl::Config{.type = TypeOf(in.value("type", "host")),
                                     .interface_name = {},
                                     .endpoint = *endpoint,
                                     .foundation_override = {},
                                     .priority_override = in.value("priority", 0u)});
      return peer->handle->AddRemoteICECandidate(1, candidate);
    }
    return base::Errorf("unknown op {}", op);
  }

  base::Error AddPeer(const base::Json& in) {
    auto peer = std::make_shared<Peer>();
    peer->serial = in.value("serial", "");
    std::weak_ptr<Peer> weak = peer;
    ice::DialConfig dial;
    dial.name = peer->serial;
    dial.auth.local_serial = options_.serial;
    dial.auth.peer_serial = peer->serial;
    dial.packet_receiver = [weak](std::span<transport::RoutedPacket> packets) {
      if (auto p = weak.lock()) p->received.fetch_add(packets.size());
      return base::Error();
    };
    CV_ASSIGN_OR_RETURN(peer->handle,
                        datapath::PeerHandle::New({.transport = transport_, .dial_config = dial}));
    const ice::ICEAgentRole role = in.value("role", "controlled") == "controlling"
                                       ? ice::ICEAgentRole::kControlling
                                       : ice::ICEAgentRole::kControlled;
    if (base::Error err =
            peer->handle->StartICE(1, {in.value("ufrag", ""), in.value("password", "")},
                                   {in.value("peer_ufrag", ""), in.value("peer_password", "")},
                                   role, in.value("tie_breaker", std::uint64_t{0}),
                                   in.value("peer_tie_breaker", std::uint64_t{0}));
        err) {
      return err;
    }
    std::lock_guard lock(mu_);
    peers_[peer->serial] = peer;
    return {};
  }

  std::shared_ptr<Peer> Find(const std::string& serial) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(serial);
    return it == peers_.end() ? nullptr : it->second;
  }

  // Every 10 ms one numbered datagram to each peer; path changes at once, counts every 100 ms.
  void SendLoop() {
    std::vector<std::uint8_t> datagram(200, 0);
    for (std::uint64_t tick = 0; !stopping_; ++tick) {
      std::vector<std::shared_ptr<Peer>> peers;
      {
        std::lock_guard lock(mu_);
        for (auto& [serial, peer] : peers_) peers.push_back(peer);
      }
      for (const auto& peer : peers) {
        const std::uint64_t seq = peer->sent.load() + 1;
        for (int i = 0; i < 8; ++i) datagram[i] = static_cast<std::uint8_t>(seq >> (8 * i));
        const std::span<const std::uint8_t> packets[] = {datagram};
        if (auto [n, err] = peer->handle->WriteBatch(packets); n == 1) peer->sent = seq;
        ReportPath(*peer);
        if (tick % 10 == 0) {
          base::Json line = base::Json::object();
          line["event"] = "stats";
          line["peer"] = peer->serial;
          line["sent"] = peer->sent.load();
          line["received"] = peer->received.load();
          line["t_ms"] = SinceStart();
          Emit(line);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void ReportPath(Peer& peer) {
    const transport::ActivePathInfo info = peer.handle->ActivePathInfo();
    if (info == peer.last_path) return;
    peer.last_path = info;
    base::Json line = base::Json::object();
    line["event"] = "path";
    line["peer"] = peer.serial;
    line["kind"] = info.kind;
    line["endpoint"] = info.endpoint;
    if (auto conn = DirectOf(peer.serial)) {
      const ice::DirectPathSnapshot s = conn->DirectPathSnapshot();
      line["local_type"] = std::string(ice::CandidateTypeString(s.local_candidate_type));
      line["remote_type"] = std::string(ice::CandidateTypeString(s.remote_candidate_type));
    }
    line["t_ms"] = SinceStart();
    Emit(line);
  }

  std::shared_ptr<ice::ConnDefault> DirectOf(const std::string& serial) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(serial);
    return it == conns_.end() ? nullptr : it->second;
  }

  const Options options_;
  std::shared_ptr<datapath::Transport> transport_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  std::map<std::string, std::shared_ptr<ice::ConnDefault>> conns_;  // the peers' direct parts
};

}  // namespace
}  // namespace cv::icelab

int main(int argc, char** argv) {
  auto options = cv::icelab::ParseArgs(argc, argv);
  if (!options.ok()) {
    std::cerr << "icelab: " << options.error().Message() << std::endl;
    return 2;
  }
  cv::logging::InitLogger({cv::logging::WithLevel(options->level)});
  cv::icelab::Lab lab(*options);
  if (cv::base::Error err = lab.Run(); err) {
    std::cerr << "icelab: " << err.Message() << std::endl;
    return 1;
  }
  return 0;
}
