// For this package's tests: a relay client and a direct connection whose paths and results the
// test sets, and a transport over them without sockets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/datapath/transport.h"
#include "pkg/transport/errors.h"

namespace cv::datapath::testing {

struct PathState {
  std::mutex mu;
  bool relay_up = false;
  int relay_writes = 0;
  int relay_closes = 0;
  int relay_acquired = 0;
  std::vector<std::string> topology_calls;
  int client_closes = 0;
};

class FakeRelayConn : public RelayConn {
 public:
  explicit FakeRelayConn(std::shared_ptr<PathState> state) : state_(std::move(state)) {}
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) override {
    std::lock_guard lock(state_->mu);
    ++state_->relay_writes;
    if (!state_->relay_up) return {0, transport::ErrNoRelayPath};
    return {packets.size(), {}};
  }
  transport::ActivePathInfo ActivePathInfo() const override {
    std::lock_guard lock(state_->mu);
    if (!state_->relay_up) return {std::string(transport::kActivePathNone), ""};
    return {std::string(transport::kActivePathRelay), "relay1.example.net"};
  }
  base::Error Close() override {
    std::lock_guard lock(state_->mu);
    ++state_->relay_closes;
    return {};
  }

 private:
  std::shared_ptr<PathState> state_;
};

class FakeRelayClient : public RelayClient {
 public:
  explicit FakeRelayClient(std::shared_ptr<PathState> state) : state_(std::move(state)) {}
  base::Error SetTopology(const relay::Topology& topology) override {
    std::lock_guard lock(state_->mu);
    state_->topology_calls.push_back(std::to_string(topology.regions.size()));
    return {};
  }
  base::Error SetPeerRelayServers(const std::string& serial,
                                  const std::vector<std::string>& hostnames) override {
    std::lock_guard lock(state_->mu);
    state_->topology_calls.push_back(serial + ":" + std::to_string(hostnames.size()));
    return {};
  }
  std::unique_ptr<RelayConn> AcquirePeerConn(const std::string& serial,
                                             transport::PacketBatchReceiver) override {
    if (serial.empty()) return nullptr;
    std::lock_guard lock(state_->mu);
    ++state_->relay_acquired;
    return std::make_unique<FakeRelayConn>(state_);
  }
  base::Error Close() override {
    std::lock_guard lock(state_->mu);
    ++state_->client_closes;
    return {};
  }

 private:
  std::shared_ptr<PathState> state_;
};

class FakeDirect : public ice::Conn {
 public:
  explicit FakeDirect(std::string serial) : serial_(std::move(serial)) {}
  const std::string& PeerSerial() const override { return serial_; }
  void PostEvent(ice::ConnEvent) override {}
  base::Error Close() override {
    std::lock_guard lock(mu);
    ++closes;
    return {};
  }
  transport::ActivePathInfo ActivePathInfo() const override {
    std::lock_guard lock(mu);
    if (!connected) return {std::string(transport::kActivePathNone), ""};
    return {std::string(transport::kActivePathDirect), "198.51.100.7:40001"};
  }
  std::pair<bool, ice::CandidateType> GetStatus() const override {
    std::lock_guard lock(mu);
    return {connected, connected ? ice::kCandidateTypeServerReflexive : 0};
  }
  void Start(const ice::AuthConfig& auth) override {
    std::lock_guard lock(mu);
    starts.push_back(auth);
  }
  void Stop() override {
    std::lock_guard lock(mu);
    ++stops;
  }
  void AddRemoteCandidate(std::shared_ptr<ice::Candidate> c) override {
    std::lock_guard lock(mu);
    candidates.push_back(c->String());
  }
  void UpdateName(const std::string& name) override {
    std::lock_guard lock(mu);
    names.push_back(name);
  }
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) override {
    std::lock_guard lock(mu);
    ++writes;
    if (write_result) return *write_result;
    if (!connected) return {0, transport::ErrNoDirectPath};
    return {packets.size(), {}};
  }

  mutable std::mutex mu;
  bool connected = false;
  std::optional<std::pair<std::size_t, base::Error>> write_result;
  std::vector<ice::AuthConfig> starts;
  std::vector<std::string> candidates;
  std::vector<std::string> names;
  int stops = 0;
  int writes = 0;
  int closes = 0;

 private:
  std::string serial_;
};

// A transport whose relay client and direct connections are the fakes above.
struct FakePaths {
  std::shared_ptr<PathState> state = std::make_shared<PathState>();
  std::vector<std::shared_ptr<FakeDirect>> directs;
  bool port_free = true;
  int relay_clients = 0;

  std::shared_ptr<Transport> NewTransport(bool relay_only) {
    TransportOptions options;
    options.new_relay_client =
        [this](RelayClientConfig) -> base::Result<std::shared_ptr<RelayClient>> {
      ++relay_clients;
      return std::shared_ptr<RelayClient>(std::make_shared<FakeRelayClient>(state));
    };
    options.sock.port_free = [this](std::uint16_t) { return port_free; };
    options.sock.new_conn = [this](const ice::DialConfig& c,
                                   ice::Sock&) -> base::Result<std::shared_ptr<ice::Conn>> {
      auto direct = std::make_shared<FakeDirect>(c.auth.peer_serial);
      directs.push_back(direct);
      return std::shared_ptr<ice::Conn>(direct);
    };
    return Transport::New({.serial = "node-1", .node_certificate = nullptr, .user_agent = "t"},
                          relay_only, std::move(options));
  }
};

}  // namespace cv::datapath::testing
