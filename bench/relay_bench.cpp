// The relay client's data path against plain TLS over loopback, per 1420-byte datagram:
// PeerConn.WriteBatch into a relay connection whose WebSocket goes to an in-process Beast sink,
// beside blocking TLS writes of the same bytes (the address and the datagram); and inbound
// delivery from an in-process Beast source through the connection and the multiplexer to the
// peer's receiver (the measuring thread sleeps until a batch has arrived), beside blocking TLS
// reads of the same bytes. Prints the ratios (goal <= 1.5x) and the allocations per warm datagram
// of every thread, the in-process server's included (goal: no more than the baseline's). Runs in
// one process, one run: the figures only compare with each other.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "pkg/cryptography/tls_certificate.h"
#include "pkg/cryptography/x509_key_pair.h"
#include "pkg/filestore/files.h"
#include "pkg/relay/conn.h"
#include "pkg/relay/datapath_mux.h"
#include "pkg/relay/node_address.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace cv;

constexpr std::size_t kDatagram = 1420;
constexpr char kNodeSerial[] = "bench-node";
constexpr char kPeerSerial[] = "bench-peer";
constexpr std::int64_t kInboundBatch = 256;

// The lab CA, the server certificate for localhost and the node's, made once per run.
const std::string& CertDir() {
  static const std::string dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cv-relay-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::string command =
        fmt::format("sh {}/lab_ca.sh {} localhost {}", CV_RELAY_SUPPORT_DIR, pattern, kNodeSerial);
    if (std::system(command.c_str()) != 0) std::abort();
    ::setenv("SSL_CERT_FILE", (pattern + "/ca.pem").c_str(), 1);
    return pattern;
  }();
  return dir;
}

std::string CertPath(const std::string& name) { return CertDir() + "/" + name; }

enum class Role { kSink, kSource };

// One client's TLS server on 127.0.0.1, with a WebSocket or plain, that reads and drops
// everything (sink) or writes address-framed datagrams as fast as it can (source), on a thread of
// its own until the client goes.
class Server {
 public:
  Server(bool with_websocket, Role role)
      : tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file(CertPath("server.pem"));
    tls_.use_private_key_file(CertPath("server.key"), ssl::context::pem);
    const relay::NodeAddress source = relay::NodeAddressFromSerial(kPeerSerial);
    message_.assign(source.bytes().begin(), source.bytes().end());
    message_.resize(relay::kNodeAddressSize + kDatagram, 0x5a);
    thread_ = std::thread([this, with_websocket, role] {
      boost::system::error_code ec;
      ssl::stream<tcp::socket> stream(io_, tls_);
      acceptor_.accept(stream.next_layer(), ec);
      if (!ec) stream.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      if (with_websocket) {
        websocket::stream<ssl::stream<tcp::socket>&> ws(stream);
        ws.binary(true);
        ws.accept(ec);
        beast::flat_buffer buffer;
        while (!ec) {
          if (role == Role::kSink) {
            ws.read(buffer, ec);
            buffer.clear();
          } else {
            ws.write(asio::buffer(message_), ec);
          }
        }
        return;
      }
      std::vector<std::uint8_t> buffer(65536);
      while (!ec) {
        if (role == Role::kSink) {
          stream.read_some(asio::buffer(buffer), ec);
        } else {
          asio::write(stream, asio::buffer(message_), ec);
        }
      }
    });
  }
  ~Server() { thread_.join(); }  // the client has gone: the server's next call fails

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::vector<std::uint8_t> message_;
  std::thread thread_;
};

// A blocking TLS client of a plain server.
class PlainClient {
 public:
  explicit PlainClient(std::uint16_t port) : tls_(ssl::context::tls_client), stream_(io_, tls_) {
    tls_.load_verify_file(CertPath("ca.pem"));
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    stream_.handshake(ssl::stream_base::client);
  }
  ~PlainClient() {
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }
  ssl::stream<tcp::socket>& stream() { return stream_; }

 private:
  asio::io_context io_;
  ssl::context tls_;
  ssl::stream<tcp::socket> stream_;
};

// A relay connection to localhost:port with the node certificate, behind a multiplexer that
// holds one path to the peer, whose receiver counts what arrives.
class RelayClient {
 public:
  explicit RelayClient(std::uint16_t port) {
    auto pair = cryptography::LoadX509KeyPair(CertPath(std::string(kNodeSerial) + ".pem"),
                                              CertPath(std::string(kNodeSerial) + ".key"),
                                              filestore::ReadFile);
    if (!pair.ok()) std::abort();
    transport::IdentityConfig identity;
    identity.serial = kNodeSerial;
    identity.node_certificate =
        std::make_shared<const cryptography::TLSCertificate>(cryptography::TLSCertificate{*pair});
    identity.user_agent = "relay-bench/1";
    mux_ = relay::NewDatapathMux(logging::NewInstanceLogger("Relay", "Bench"));
    relay::ConnConfig config;
    config.identity = identity;
    config.server = fmt::format("localhost:{}", port);
    config.on_connectivity_changed = [this](bool up) { up_ = up; };
    config.on_inbound_packet = [mux = mux_](transport::RoutedPacket packet) {
      mux->HandleInboundPacket(std::move(packet));
      return base::Error();
    };
    conn_ = relay::NewConn(std::move(config));
    mux_->SetSelectedConns({conn_});
    peer_ = mux_->AcquirePeerConn(kPeerSerial, [this](std::span<transport::RoutedPacket> packets) {
      for (transport::RoutedPacket& packet : packets) {
        if (packet.packet.Bytes().size() == kDatagram) {
          const std::uint64_t count = received_.fetch_add(1) + 1;
          if (count >= wake_at_.load(std::memory_order_relaxed)) received_.notify_all();
        }
        packet.packet.Release();
      }
      return base::Error();
    });
    for (int i = 0; i < 3000 && !up_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RelayClient() {
    peer_->Close().IgnoreError();  // never fails
    conn_->Close().IgnoreError();  // never fails
  }

  bool up() const { return up_; }
  relay::PeerConn& peer() { return *peer_; }
  std::uint64_t received() const { return received_.load(); }
  // Sleeps until count datagrams have arrived: the receiver wakes it once, not per datagram.
  void AwaitReceived(std::uint64_t count) {
    wake_at_.store(count);
    for (std::uint64_t seen = received_.load(); seen < count; seen = received_.load()) {
      received_.wait(seen);
    }
  }

 private:
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> wake_at_{~std::uint64_t{0}};
  std::shared_ptr<relay::DatapathMux> mux_;
  std::shared_ptr<relay::Conn> conn_;
  std::unique_ptr<relay::PeerConn> peer_;
};

// One datagram queued, waiting while the queue is full; false on any other error.
bool WriteOne(relay::PeerConn& peer, std::span<const std::span<const std::uint8_t>> packets) {
  for (;;) {
    auto [written, err] = peer.WriteBatch(packets);
    if (written == 1) return true;
    if (!base::Is(err, relay::ErrRelaySendQueueFull)) return false;
    std::this_thread::yield();
  }
}

void BM_RelayWriteBatch(benchmark::State& state) {
  Server server(/*with_websocket=*/true, Role::kSink);
  RelayClient client(server.port());
  if (!client.up()) return state.SkipWithError("relay connection not up");
  const std::vector<std::uint8_t> datagram(kDatagram, 0x5a);
  const std::span<const std::uint8_t> packets[1] = {datagram};
  for (int i = 0; i < 2000; ++i) {
    if (!WriteOne(client.peer(), packets)) return state.SkipWithError("write failed");
  }
  {
    AllocationCounter allocations(state, "allocs", allocations::Counter::kAllThreads);
    for (auto _ : state) {
      if (!WriteOne(client.peer(), packets)) return state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_RelayWriteBatch)->UseRealTime();

void BM_PlainTLSWrite(benchmark::State& state) {
  Server server(/*with_websocket=*/false, Role::kSink);
  PlainClient client(server.port());
  const std::vector<std::uint8_t> message(relay::kNodeAddressSize + kDatagram, 0x5a);
  for (int i = 0; i < 2000; ++i) asio::write(client.stream(), asio::buffer(message));
  {
    AllocationCounter allocations(state, "allocs", allocations::Counter::kAllThreads);
    for (auto _ : state) asio::write(client.stream(), asio::buffer(message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_PlainTLSWrite)->UseRealTime();

void BM_RelayInbound(benchmark::State& state) {
  Server server(/*with_websocket=*/true, Role::kSource);
  RelayClient client(server.port());
  if (!client.up()) return state.SkipWithError("relay connection not up");
  client.AwaitReceived(2000);
  {
    AllocationCounter allocations(state, "allocs", allocations::Counter::kAllThreads);
    std::uint64_t seen = client.received();
    // Batches, so that the waiting thread sleeps instead of taking a core from the data path.
    while (state.KeepRunningBatch(kInboundBatch)) {
      seen += kInboundBatch;
      client.AwaitReceived(seen);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_RelayInbound)->UseRealTime();

void BM_PlainTLSRead(benchmark::State& state) {
  Server server(/*with_websocket=*/false, Role::kSource);
  PlainClient client(server.port());
  std::vector<std::uint8_t> message(relay::kNodeAddressSize + kDatagram);
  for (int i = 0; i < 2000; ++i) asio::read(client.stream(), asio::buffer(message));
  {
    AllocationCounter allocations(state, "allocs", allocations::Counter::kAllThreads);
    for (auto _ : state) asio::read(client.stream(), asio::buffer(message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_PlainTLSRead)->UseRealTime();

// The console output plus each relay figure's ratio to its plain TLS baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    fmt::print("\nRatio (wall time per datagram, relay over plain TLS):\n");
    for (auto [what, base] : {std::pair{"BM_RelayWriteBatch", "BM_PlainTLSWrite"},
                              std::pair{"BM_RelayInbound", "BM_PlainTLSRead"}}) {
      if (!times_.count(what) || !times_.count(base)) continue;
      const double r = times_[what] / times_[base];
      fmt::print("{:<20} {:>6.2f}x {:<18} (goal <= 1.5x) {}\n", what, r, base,
                 r <= 1.5 ? "ok" : "MISSED");
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CertDir();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(CertDir(), ignored);
  return 0;
}
