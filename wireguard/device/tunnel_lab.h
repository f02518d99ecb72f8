// For lab tests and benchmarks: two engines in two network namespaces joined by a veth pair
// ("wan0" on both sides, 192.168.77.1 and .2), each over a real UDP bind and a real TUN device
// "wg0" (10.77.0.1 and .2, fd77::1 and ::2), configured through the Device API and knowing each
// other as peers. The options choose the tunnel MTU and whether the TUN devices and the binds use
// offloads.
// Needs root and /dev/net/tun. Everything is removed again when the LabTunnel goes away.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "tests/lab/netns.h"
#include "wireguard/conn/udp_bind.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/native_tun.h"

namespace cv::wireguard::device::lab_tunnel {

inline constexpr std::uint16_t kPort = 51820;
inline constexpr char kTunName[] = "wg0";

struct LabTunnelOptions {
  int mtu = 1420;
  tun::Offloads offloads = tun::Offloads::kOn;
};

struct LabEngine {
  std::unique_ptr<lab::Netns> ns;
  std::string wan_address;      // on wan0
  std::string tunnel_address;   // on wg0
  std::string tunnel_address6;  // on wg0
  NoisePrivateKey key;
  std::unique_ptr<Device> device;
};

class LabTunnel {
 public:
  static base::Result<std::unique_ptr<LabTunnel>> Create(Logger log = {},
                                                         LabTunnelOptions options = {}) {
    std::unique_ptr<LabTunnel> t(new LabTunnel());
    t->a_.wan_address = "192.168.77.1";
    t->a_.tunnel_address = "10.77.0.1";
    t->a_.tunnel_address6 = "fd77::1";
    t->b_.wan_address = "192.168.77.2";
    t->b_.tunnel_address = "10.77.0.2";
    t->b_.tunnel_address6 = "fd77::2";
    for (LabEngine* side : {&t->a_, &t->b_}) {
      CV_ASSIGN_OR_RETURN(side->key, NewPrivateKey());
      CV_ASSIGN_OR_RETURN(side->ns, lab::Netns::Create("wg"));
    }
    CV_RETURN_IF_ERROR(t->a_.ns->AddVeth("wan0", *t->b_.ns, "wan0"));
    for (LabEngine* side : {&t->a_, &t->b_}) {
      CV_RETURN_IF_ERROR(
          side->ns->IpBatch({"addr add " + side->wan_address + "/24 dev wan0", "link set lo up"}));
    }
    CV_RETURN_IF_ERROR(StartEngine(t->a_, t->b_, log, options));
    CV_RETURN_IF_ERROR(StartEngine(t->b_, t->a_, log, options));
    return t;
  }
  ~LabTunnel() {
    // Engines (and their threads) leave before their namespaces.
    a_.device.reset();
    b_.device.reset();
  }
  LabTunnel(const LabTunnel&) = delete;
  LabTunnel& operator=(const LabTunnel&) = delete;

  LabEngine& a() { return a_; }
  LabEngine& b() { return b_; }

 private:
  LabTunnel() = default;

  static base::Error StartEngine(LabEngine& self, const LabEngine& other, const Logger& log,
                                 const LabTunnelOptions& options) {
    base::Error failed;
    CV_RETURN_IF_ERROR(self.ns->Run([&] { failed = StartEngineHere(self, other, log, options); }));
    CV_RETURN_IF_ERROR(failed);
    return self.ns->IpBatch(
        {"addr add " + self.tunnel_address + "/24 dev " + kTunName,
         "addr add " + self.tunnel_address6 + "/64 dev " + kTunName + " nodad"});
  }

  // Inside self's namespace: the TUN device and the bind's sockets are made there.
  static base::Error StartEngineHere(LabEngine& self, const LabEngine& other, const Logger& log,
                                     const LabTunnelOptions& options) {
    CV_ASSIGN_OR_RETURN(auto tun, tun::CreateTUNWithRequestedGUID(kTunName, std::nullopt,
                                                                  options.mtu, options.offloads));
    std::shared_ptr<conn::Bind> bind =
        conn::NewUDPBind({.offloads = options.offloads == tun::Offloads::kOn, .send_messages = {}});
    self.device = NewDevice(std::move(tun), bind, log);
    Device& device = *self.device;
    CV_RETURN_IF_ERROR(device.SetPrivateKey(self.key));
    device.SetListenPort(kPort);
    CV_RETURN_IF_ERROR(device.Up());
    CV_ASSIGN_OR_RETURN(std::shared_ptr<Peer> peer, device.NewPeer(other.key.PublicKey()));
    device.allowed_ips().Insert(base::MustParsePrefix(other.tunnel_address + "/32"), peer);
    device.allowed_ips().Insert(base::MustParsePrefix(other.tunnel_address6 + "/128"), peer);
    CV_ASSIGN_OR_RETURN(conn::EndpointPtr endpoint,
                        bind->ParseEndpoint(fmt::format("{}:{}", other.wan_address, kPort)));
    {
      base::MutexLock lock(peer->endpoint.mutex);
      peer->endpoint.val = std::move(endpoint);
    }
    peer->Start();
    return {};
  }

  LabEngine a_;
  LabEngine b_;
};

}  // namespace cv::wireguard::device::lab_tunnel
