// The process-wide registries of packet processors and local packet endpoints. A tunnel device
// takes one snapshot of both when it is made and keeps it for its life, so participants must
// register before the tunnel adapter is created. Every function is safe from any thread; one
// lock guards both registries and no participant code runs under it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/platform/plattun/participants.h"

namespace cv::plattun {

// Lower values run earlier on the outbound pass and later on the inbound pass. The firewall
// registers with 100.
using ProcessorPriority = int;

// Handles of registrations; id 0 means that nothing was registered.
struct ProcessorRegistration {
  std::uint64_t id = 0;
  // Does nothing for id 0 or an id that is not registered.
  void Unregister() const;
};

struct LocalPacketEndpointRegistration {
  std::uint64_t id = 0;
  void Unregister() const;
};

// A missing processor registers nothing (id 0). The first registration of a process gets id 1.
ProcessorRegistration RegisterProcessor(std::shared_ptr<Processor> processor,
                                        ProcessorPriority priority);
LocalPacketEndpointRegistration RegisterLocalPacketEndpoint(
    std::shared_ptr<LocalPacketEndpoint> endpoint);

struct TunnelHandlers {
  std::vector<std::shared_ptr<Processor>> processors;  // by priority, then registration
  std::vector<std::shared_ptr<LocalPacketEndpoint>> local_endpoints;  // in registration order
};

// Both registries as they are now, taken under one hold of the lock.
TunnelHandlers RegisteredTunnelHandlersSnapshot();

}  // namespace cv::plattun
