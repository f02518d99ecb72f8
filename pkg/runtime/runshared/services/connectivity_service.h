// ConnectivityService: the resolved policy of this node, offered by the connectivity component
// in the Context's Connectivity slot, with the selection commands as a second face of the same
// object. Every method may be called from any thread; change events coalesce in a queue of four.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/resolved_policy.h"

namespace cv::runshared {

struct ConnectivityChangedEvent {};
using ConnectivitySubscriberID = std::int64_t;

class ConnectivityService {
 public:
  virtual ~ConnectivityService() = default;
  // A deep copy of the current snapshot.
  virtual connectivity::ResolvedPolicySnapshot GetResolvedPolicySnapshot() const = 0;
  // The current generation without a copy; implementations override the fallback.
  virtual std::uint64_t ResolvedPolicyGeneration() const {
    return GetResolvedPolicySnapshot().generation;
  }
  // Calls read with the current snapshot for a reader that needs only a small part of it: no
  // copy, under the service's read lock, so read only looks and calls nothing of the service.
  // The fallback reads a copy.
  virtual void ReadResolvedPolicySnapshot(
      const std::function<void(const connectivity::ResolvedPolicySnapshot&)>& read) const {
    read(GetResolvedPolicySnapshot());
  }
  virtual std::pair<ConnectivitySubscriberID, base::ChanPtr<ConnectivityChangedEvent>> Subscribe(
      bool initial) = 0;
  virtual void Unsubscribe(ConnectivitySubscriberID id) = 0;
};

// Both calls wait for the connectivity component's loop to take and answer the command;
// ErrConnectivityCommandUnavailable while it has no handler or when it stops first.
class ConnectivityTargetCommands {
 public:
  virtual ~ConnectivityTargetCommands() = default;
  virtual base::Error SetSelectedTargetIDs(const std::vector<connectivity::TargetID>& ids) = 0;
  virtual base::Error SetSelectedTargetIDsForNode(
      const std::string& node_serial, const std::vector<connectivity::TargetID>& ids) = 0;
};

}  // namespace cv::runshared
