// TunnelServiceImpl: the tunnel component's TunnelService, published in the Context's Tunnel slot.
// It holds the current TunnelSnapshot and tells each subscriber of a change through a queue of
// one that never blocks the writer. Beside it, the conversions by which the component writes its
// peers into the runtime's peer observation store.
//
// Threads: any thread reads and subscribes; only the component's loop sets the state and closes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "pkg/msg/status.h"
#include "pkg/runtime/component/wireguard/state.h"
#include "pkg/runtime/runshared/services/peer_observations.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::component::wireguard {

class TunnelServiceImpl final : public runshared::TunnelService {
 public:
  // State "down"; clock null: the system clock.
  explicit TunnelServiceImpl(std::shared_ptr<base::TimeSource> clock = nullptr);

  runshared::TunnelSnapshot GetTunnelSnapshot() const override;
  std::pair<runshared::TunnelSubscriberID, base::ChanPtr<runshared::TunnelChangedEvent>> Subscribe(
      bool initial) override;
  void Unsubscribe(runshared::TunnelSubscriberID id) override;

  // Nothing when closed or when all four equal the snapshot's.
  void SetState(std::string_view state, const std::string& interface_name,
                const base::Prefix& address, const std::string& last_error);
  // Closes every queue; later changes are ignored, the snapshot stays readable.
  void Close();

 private:
  const std::shared_ptr<base::TimeSource> clock_;
  mutable base::SharedMutex mu_;
  runshared::TunnelSnapshot snapshot_ GUARDED_BY(mu_);
  runshared::TunnelSubscriberID next_subscriber_id_ GUARDED_BY(mu_) = 0;
  std::map<runshared::TunnelSubscriberID, base::ChanPtr<runshared::TunnelChangedEvent>> subscribers_
      GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// The address of the first allowed address (with or without prefix length); invalid otherwise.
base::Addr FirstPeerAddress(const std::vector<std::string>& allowed_ips);
// One configuration per peer of the state with a serial, in order.
std::vector<runshared::PeerConfiguration> PeerConfigurationsFromState(const State& state);
// A status row as the peer's link observation.
runshared::PeerLinkObservation PeerLinkObservationFromRow(const msg::TunnelPeerStatus& row);

}  // namespace cv::component::wireguard
