// LinkEndpoint: where lwIP meets the tunnel device. Every netif of the stack is initialised with
// it: packets that lwIP sends on any of them get a direction from the resolver and leave through
// the injector; packets taken from the tunnel are handed to lwIP on the netif of their
// destination. Its lock guards only its own fields and is never held while lwIP, the resolver
// or the injector runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>

#include "logging/logger.h"
#include "pkg/platform/platstack/lwip.h"
#include "pkg/platform/plattun/participants.h"

namespace cv::platstack {

class LinkEndpoint {
 public:
  using DirectionResolver =
      std::function<std::optional<plattun::Direction>(std::span<const std::uint8_t>)>;

  LinkEndpoint(logging::Logger log, std::uint32_t mtu) : log_(std::move(log)), mtu_(mtu) {}
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  // Set once, before the first netif is added.
  void SetInjector(plattun::PacketInjector* injector);
  void SetDirectionResolver(DirectionResolver resolver);

  std::uint32_t MTU() const;
  // From now on every send fails and inbound packets are dropped.
  void Close();

  // The init function for netif_add, whose state argument is this endpoint.
  static err_t InitNetif(netif* nif);
  // Hands a copy of packet to lwIP as received on nif; dropped silently once closed. Requires
  // the core lock; lwIP may send replies before this returns.
  void DeliverInbound(netif* nif, std::span<const std::uint8_t> packet);

 private:
  static err_t OutputIPv4(netif* nif, pbuf* p, const ip4_addr_t* next_hop);
  static err_t OutputIPv6(netif* nif, pbuf* p, const ip6_addr_t* next_hop);
  static err_t LinkOutput(netif* nif, pbuf* p);
  err_t Send(pbuf* p);

  const logging::Logger log_;
  mutable std::shared_mutex mu_;
  std::uint32_t mtu_;
  plattun::PacketInjector* injector_ = nullptr;
  DirectionResolver resolver_;
  bool closed_ = false;
};

}  // namespace cv::platstack
