// TunnelService: the tunnel adapter's state, offered by the tunnel component in the Context's
// Tunnel slot. Every method may be called from any thread; change events coalesce in a queue of
// one, and the queues close at the owner's cleanup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/netip.h"
#include "base/time.h"

namespace cv::runshared {

using TunnelState = std::string;
inline constexpr std::string_view kTunnelStateDown = "down";
inline constexpr std::string_view kTunnelStateStarting = "starting";
inline constexpr std::string_view kTunnelStateWaitingForAddress = "waitingForAddress";
inline constexpr std::string_view kTunnelStateConfiguring = "configuring";
inline constexpr std::string_view kTunnelStateUp = "up";
inline constexpr std::string_view kTunnelStateFailed = "failed";
inline constexpr std::string_view kTunnelStateStopping = "stopping";

struct TunnelSnapshot {
  std::uint64_t generation = 0;
  TunnelState state;
  std::string interface_name;  // empty while unknown
  base::Prefix address;        // invalid until an address is known
  std::string last_error;      // empty unless "failed"
  base::Time updated_at;       // the last change; the service's creation at first

  friend bool operator==(const TunnelSnapshot&, const TunnelSnapshot&) = default;
};

struct TunnelChangedEvent {};
using TunnelSubscriberID = std::uint64_t;

class TunnelService {
 public:
  virtual ~TunnelService() = default;
  virtual TunnelSnapshot GetTunnelSnapshot() const = 0;
  virtual std::pair<TunnelSubscriberID, base::ChanPtr<TunnelChangedEvent>> Subscribe(
      bool initial) = 0;
  virtual void Unsubscribe(TunnelSubscriberID id) = 0;
};

}  // namespace cv::runshared
