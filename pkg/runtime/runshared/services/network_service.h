// NetworkService: attached networks, local network facts and the host's interfaces, offered by
// the network component in the Context's Networks slot. Every method may be called from any
// thread and returns copies; change events coalesce in a queue of one. The queues close at the
// owner's cleanup, after which a subscription registers normally again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::runshared {

struct NetworkChangedEvent {};
using NetworkSubscriberID = std::int64_t;

class NetworkService {
 public:
  virtual ~NetworkService() = default;
  // "unsupported network type %q", the interface parser's failure, ErrNetworkAlreadyAttached.
  virtual base::Error AttachNetwork(const std::string& if_name, const std::string& network_type,
                                    const std::string& name,
                                    const AttachedNetworkSource& source) = 0;
  // ErrNetworkNotFound for an id that is not attached.
  virtual base::Error DetachNetwork(const std::string& id) = 0;
  virtual std::vector<AttachedNetwork> GetAttachedNetworks() const = 0;
  virtual DiscoveredNetworkFacts GetDiscoveredNetworks() const = 0;
  virtual std::vector<LocalNetworkFacts> GetLocalNetworkFacts() const = 0;
  virtual NetworkSnapshot GetNetworkSnapshot() const = 0;
  virtual std::pair<NetworkSubscriberID, base::ChanPtr<NetworkChangedEvent>> Subscribe(
      bool initial) = 0;
  virtual void Unsubscribe(NetworkSubscriberID id) = 0;
};

// A second face of the Networks slot's object: collects the local network facts again now.
class LocalNetworkFactsRefresher {
 public:
  virtual ~LocalNetworkFactsRefresher() = default;
  virtual void RefreshLocalNetworkFacts() = 0;
};

}  // namespace cv::runshared
