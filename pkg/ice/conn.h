// The per-peer ICE connection as the socket set sees it: what a dialler gives for one peer, the
// local-candidate events the set posts to it, and its close.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/ice/candidate.h"

namespace cv::ice {

struct AuthConfig {
  std::string peer_serial;
};

struct DialConfig {
  AuthConfig auth;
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
  // Queues the event; waits while the connection's queue is full.
  virtual void PostEvent(ConnEvent event) = 0;
  virtual base::Error Close() = 0;
};

class Sock;
using NewConnFunc =
    std::function<base::Result<std::shared_ptr<Conn>>(const DialConfig& config, Sock& sock)>;

}  // namespace cv::ice
