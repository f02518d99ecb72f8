// LinkEndpoint: where lwIP meets the tunnel device. Every netif of the stack is initialised with
// it: packets that lwIP sends on any of them get a direction from the resolver and leave through
// the device the endpoint is attached to; packets taken from the tunnel are handed to lwIP on the
// netif of their destination. Its lock guards only its own fields and is never held while lwIP,
// the resolver or the device runs.
//
// OutputBatch: while one is open on a thread, what lwIP sends on that thread is held (its
// direction already resolved) instead of reaching the device at once under the core lock; Flush,
// after the lock is let go, hands it over in one call per run of one direction and device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/platform/platstack/lwip.h"
#include "pkg/platform/plattun/local_endpoint_base.h"
#include "pkg/platform/plattun/participants.h"

namespace cv::platstack {

// Open it before taking the core lock and Flush after letting it go. A batch opened while one is
// open on the thread holds nothing (the outer one does). Not copyable; one thread.
class OutputBatch {
 public:
  OutputBatch();
  // Flushes what is still held.
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // Hands the held packets to their devices, in order; the first error, after trying all (each
  // failure is logged as a single send's is).
  base::Error Flush();

 private:
  friend class LinkEndpoint;
  struct Run {
    std::shared_ptr<plattun::PacketInjector> device;
    plattun::Direction direction;
    logging::Logger log;
    std::size_t first = 0;  // index into the packets
    std::size_t count = 0;
  };
  struct Held {
    std::vector<Run> runs;
    // Capacity is kept for the thread's next batch.
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t used = 0;
    std::vector<std::span<const std::uint8_t>> spans;
  };

  // The batch open on this thread, or none.
  static OutputBatch* Current();
  void Add(std::shared_ptr<plattun::PacketInjector> device, plattun::Direction direction,
           std::span<const std::uint8_t> packet, const logging::Logger& log);

  const bool active_;
  Held& held_;
};

class LinkEndpoint {
 public:
  using DirectionResolver =
      std::function<std::optional<plattun::Direction>(std::span<const std::uint8_t>)>;

  LinkEndpoint(logging::Logger log, std::uint32_t mtu) : log_(std::move(log)), mtu_(mtu) {}
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  // Set once, before the first netif is added: packets leave through the device it is attached
  // to.
  void SetInjector(plattun::LocalEndpointBase* injector);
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
  mutable base::SharedMutex mu_;
  std::uint32_t mtu_ GUARDED_BY(mu_);
  plattun::LocalEndpointBase* injector_ GUARDED_BY(mu_) = nullptr;
  DirectionResolver resolver_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace cv::platstack
