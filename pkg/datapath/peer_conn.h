// The two paths of one peer and the choice between them per batch: the peer's direct ICE
// connection and its relayed connection. A batch goes direct unless the relay is preferred and
// has a path; a direct write that sent nothing and failed for want of a direct path goes whole
// over the relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "pkg/datapath/relay_client.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/conn.h"
#include "pkg/transport/transport.h"

namespace cv::datapath {

class Transport;

class PeerConn {
 public:
  virtual ~PeerConn() = default;
  virtual transport::ActivePathInfo ActivePathInfo() const = 0;
  virtual base::Error Close() = 0;
  // Whether the peer is reachable, and the candidate type of the path.
  virtual std::pair<bool, ice::CandidateType> GetStatus() const = 0;
  // Concurrent calls allowed; no lock taken.
  virtual std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) = 0;
};

class DirectControl {
 public:
  virtual ~DirectControl() = default;
  virtual void AddRemoteCandidate(std::shared_ptr<ice::Candidate> candidate) = 0;
  virtual void Start(const ice::AuthConfig& auth) = 0;
  virtual void Stop() = 0;
  virtual void UpdateName(const std::string& name) = 0;
};

class RelayFallbackControl {
 public:
  virtual ~RelayFallbackControl() = default;
  virtual void PreferRelay(const std::string& reason) = 0;
};

// Both paths fixed at construction; the direct one may be absent (relay-only), the relay one too
// (no relay client).
class BasePeerConn : public PeerConn, public RelayFallbackControl {
 public:
  BasePeerConn(std::shared_ptr<ice::Conn> direct, std::unique_ptr<RelayConn> relay)
      : direct_(std::move(direct)), relay_(std::move(relay)) {}

  transport::ActivePathInfo ActivePathInfo() const override;
  base::Error Close() override;
  std::pair<bool, ice::CandidateType> GetStatus() const override;
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) override;
  void PreferRelay(const std::string& reason) override;

 protected:
  bool RelayHasPath() const;
  const std::shared_ptr<ice::Conn> direct_;
  const std::unique_ptr<RelayConn> relay_;
  std::atomic<bool> prefer_relay_{false};
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
};

// A peer conn with a direct part, which negotiations start, stop and feed.
class DirectPeerConn final : public BasePeerConn, public DirectControl {
 public:
  using BasePeerConn::BasePeerConn;
  void AddRemoteCandidate(std::shared_ptr<ice::Candidate> candidate) override;
  // Clears the relay preference first.
  void Start(const ice::AuthConfig& auth) override;
  void Stop() override;
  void UpdateName(const std::string& name) override;
};

struct PeerConnConfig {
  std::shared_ptr<Transport> transport;  // must be open
  ice::DialConfig dial_config;
};

// "not open" for a missing or closed transport; a dial error of the direct part, after the
// relay part is closed again.
base::Result<std::shared_ptr<PeerConn>> NewPeerConn(const PeerConnConfig& config);

// Whether a direct write that sent nothing may be retried over the relay: no direct path, not
// open, a closed socket, or an unreachable destination or source (EHOSTUNREACH, ENETUNREACH,
// EADDRNOTAVAIL), also when wrapped.
bool IsDirectRelayFallbackError(const base::Error& err);

}  // namespace cv::datapath
