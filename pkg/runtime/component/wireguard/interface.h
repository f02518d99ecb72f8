// Interface: one running WireGuard tunnel: the adapter made by the platform's tunnel manager, the
// engine over it with the Bind, and the engine's UAPI listener. Every change of the engine's
// configuration is one transaction of the UAPI control client, dialled in this process and served
// by the interface's own accept task, exactly as an outside tool would. It keeps the peer registry
// it shares with the bind and turns the engine's link events into peer link states.
//
// Threads: the component's loop calls Configure, the peer operations, the statistics and Close,
// one at a time. The peer-event reader, the relay-path callback (keepalives), the peers' latency
// look-ups and the UAPI connection tasks (UAPIServer) come in from other threads; they share only
// the registry and the peers, which lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/on_demand_reader.h"
#include "base/result.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/cryptography/keys.h"
#include "pkg/datapath/transport.h"
#include "pkg/platform/plattun/tunnel_device.h"
#include "pkg/runtime/component/wireguard/bind.h"
#include "pkg/runtime/component/wireguard/peer.h"
#include "pkg/runtime/component/wireguard/uapi_server.h"
#include "wireguard/control/wgtypes/wgtypes.h"
#include "wireguard/device/device.h"
#include "wireguard/device/peer_event.h"
#include "wireguard/ipc/uapi.h"

namespace cv::runshared {
class Context;
}  // namespace cv::runshared

namespace cv::component::wireguard {

struct InterfaceConfig {
  cryptography::KeyPair key_pair;  // the private key must be present
  std::string address;             // with prefix length: 100.64.0.7/16
};

// Replacements of the adapter address and of the control-client transactions (for tests).
using SetAddressFunc =
    std::function<base::Error(const std::string& name, const base::Prefix& prefix)>;
using ConfigureDeviceFunc =
    std::function<base::Error(const ::cv::wireguard::wgtypes::Config& config)>;
using ReadDeviceFunc = std::function<base::Result<::cv::wireguard::wgtypes::Device>()>;

// What an interface is made of. NewInterface fills every part; a test leaves out the adapter,
// the engine and the listener and gives the replacement functions instead.
struct InterfaceParts {
  std::string name{};        // the adapter's actual name
  std::uint16_t port = 0;    // the overlay UDP port
  std::string own_serial{};  // given to every new peer
  std::shared_ptr<datapath::Transport> transport{};
  std::shared_ptr<plattun::TunnelDevice> tun_device{};
  std::unique_ptr<::cv::wireguard::device::Device> device{};
  std::shared_ptr<::cv::wireguard::ipc::UAPIListener> uapi{};
  std::shared_ptr<PeerRegistry> registry{};  // null: a new one
  std::shared_ptr<Bind> bind{};              // null: a new one over the registry
  SetAddressFunc set_address{};
  ConfigureDeviceFunc configure_device{};
  ReadDeviceFunc read_device{};
  std::shared_ptr<base::TimeSource> clock{};  // the peers' clock; null: the system clock
};

class Interface {
 public:
  explicit Interface(InterfaceParts parts);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Removes the peers while the UAPI is still served, then closes listener, engine and adapter.
  // Once.
  void Close();

  const std::string& Name() const { return name_; }
  const std::shared_ptr<PeerRegistry>& Registry() const { return registry_; }

  // The adapter's address, then the engine's key and port (which reopens the bind).
  base::Error Configure(const InterfaceConfig& config);
  // Rolls everything back when the engine refuses the peer.
  base::Error AddOrUpdatePeer(const PeerConfig& config);
  base::Error RemovePeer(const std::string& serial);
  void RemoveAllPeers();
  base::Error UpdatePeerStatistics();
  // 0 disables the engine's link watchdog.
  void SetLinkWatchdogMultiplier(std::uint32_t multiplier);
  // Keepalives to every peer of the registry; how many peers it held.
  std::size_t TriggerImmediateKeepaliveForAllPeers();
  // Applies one of the engine's peer events (the peer-event task reads them): the peer's link
  // status and, on a change to down, the relay preferred and a keepalive sent.
  void HandlePeerEvent(const ::cv::wireguard::device::PeerEvent& event);

 private:
  std::pair<base::Duration, bool> PeerLatency(const cryptography::Key& key) const;
  bool TriggerLatencyProbe(const cryptography::Key& key) const;
  bool SendKeepalive(const cryptography::Key& key) const;

  base::Error ConfigureTransaction(const ::cv::wireguard::wgtypes::Config& config);
  base::Error ConfigureAddOrUpdatePeer(const Peer& peer);
  base::Error ConfigureRemovePeerByPublicKey(const cryptography::Key& key);
  base::Error SetAddress(const base::Prefix& prefix);
  base::Result<::cv::wireguard::wgtypes::Device> ReadDevice();

  const std::string name_;
  const std::uint16_t port_;
  const std::string own_serial_;
  const std::shared_ptr<datapath::Transport> transport_;
  const std::shared_ptr<plattun::TunnelDevice> tun_device_;
  const std::unique_ptr<::cv::wireguard::device::Device> device_;
  const std::shared_ptr<::cv::wireguard::ipc::UAPIListener> uapi_;
  const std::shared_ptr<PeerRegistry> registry_;
  const std::shared_ptr<Bind> bind_;
  const SetAddressFunc set_address_;
  const ConfigureDeviceFunc configure_device_;
  const ReadDeviceFunc read_device_;
  const std::shared_ptr<base::TimeSource> clock_;
  const logging::Logger log_;

  cryptography::KeyPair key_pair_;  // the loop's; the last one Configure applied
  std::once_flag close_once_;

  // The engine's peer events, applied in order on a thread that runs while events wait.
  std::unique_ptr<base::OnDemandReader<::cv::wireguard::device::PeerEvent>> peer_events_;
  std::unique_ptr<UAPIServer> uapi_server_;  // with a listener
};

// Creates adapter, engine and UAPI listener for the runtime's tunnel over transport, which it
// owns from the call on: every failure closes it.
base::Result<std::shared_ptr<Interface>> NewInterface(
    const runshared::Context& context, std::shared_ptr<datapath::Transport> transport);

// "<empty>", or "[a, b]" of the networks in prefix form.
std::string FormatAllowedIPs(const std::vector<::cv::wireguard::wgtypes::IPNet>& networks);

}  // namespace cv::component::wireguard
