// The per-peer ICE connection as the socket set and the data path see it: what a dialler gives
// for one peer, the local-candidate events the set posts to it, and the direct path it offers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "pkg/ice/auth.h"
#include "pkg/ice/candidate.h"
#include "pkg/transport/receiver.h"
#include "pkg/transport/transport.h"

namespace cv::ice {

struct DialConfig {
  std::string name;  // the peer's display name
  AuthConfig auth;
  transport::PacketBatchReceiver packet_receiver;  // the peer's inbound packets
};

enum class ConnEventType { kAddLocalCandidate, kRemoveLocalCandidate };

// ConnEventAddLocalCandidate or ConnEventRemoveLocalCandidate.
struct ConnEvent {
  ConnEventType type;
  CandidateLocalPtr candidate;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual const std::string& PeerSerial() const = 0;
  // Queues the event without waiting.
  virtual void PostEvent(ConnEvent event) = 0;
  virtual base::Error Close() = 0;

  // The direct path: kind "direct" with the selected remote endpoint, or "none".
  virtual transport::ActivePathInfo ActivePathInfo() const = 0;
  // Whether a pair is selected, and the type of its local candidate.
  virtual std::pair<bool, CandidateType> GetStatus() const = 0;
  virtual void Start(const AuthConfig& auth) = 0;
  virtual void Stop() = 0;
  virtual void AddRemoteCandidate(std::shared_ptr<Candidate> candidate) = 0;
  virtual void UpdateName(const std::string& name) = 0;
  // Through the selected pair; "no direct path available" without one. Concurrent calls allowed.
  virtual std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) = 0;
};

class Sock;
using NewConnFunc =
    std::function<base::Result<std::shared_ptr<Conn>>(const DialConfig& config, Sock& sock)>;

}  // namespace cv::ice
