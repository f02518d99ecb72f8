// The peer observation store: what the tunnel knows about every peer node (configured in the
// tunnel or not, and its current link facts). The tunnel component writes it through
// PeerObservationWriter; the connectivity component reads it through PeerObservationReader and
// follows its changes. One read-write lock guards the store; writers signal subscribers under it
// without waiting, and every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/msg/status.h"
#include "pkg/runtime/runshared/services/subscriber_set.h"

namespace cv::runshared {

// A peer as the tunnel's configuration names it.
struct PeerConfiguration {
  std::string node_id;
  std::string name;
  base::Addr address;  // invalid when absent
  connectivity::PeerOnlineState online_state;

  friend bool operator==(const PeerConfiguration&, const PeerConfiguration&) = default;
};

// One observation of a peer's link.
struct PeerLinkObservation {
  std::string node_id;
  connectivity::PeerLinkState link_state;
  msg::LinkType link_type;  // the active path kind; empty when there is none
  std::string endpoint;
  base::Duration latency{};
  connectivity::PeerThroughput throughput;
  base::Time link_toggle_time;  // the last link change

  friend bool operator==(const PeerLinkObservation&, const PeerLinkObservation&) = default;
};

// The merged entry of one peer: configuration facts, then link facts.
struct PeerObservation {
  std::string node_id;
  std::string name;
  base::Addr address;
  connectivity::PeerOnlineState online_state;
  bool tunnel_configured = false;  // listed by the latest configuration
  connectivity::PeerLinkState link_state;
  msg::LinkType link_type;
  std::string endpoint;
  base::Duration latency{};
  connectivity::PeerThroughput throughput;
  base::Time link_toggle_time;

  friend bool operator==(const PeerObservation&, const PeerObservation&) = default;
};

struct PeerObservationSnapshot {
  std::uint64_t generation = 0;
  std::vector<PeerObservation> peers;  // by node id, ascending byte order

  PeerObservationSnapshot Clone() const { return *this; }
};

// Carries nothing: the store changed since the reader last looked.
struct PeerObservationChangedEvent {};
using PeerObservationSubscriberID = std::uint64_t;

class PeerObservationReader {
 public:
  virtual ~PeerObservationReader() = default;
  virtual PeerObservationSnapshot GetPeerObservationSnapshot() const = 0;
  // The queue holds one event; with initial set one is waiting at once.
  virtual std::pair<PeerObservationSubscriberID, base::ChanPtr<PeerObservationChangedEvent>>
  SubscribePeerObservations(bool initial) = 0;
  virtual void UnsubscribePeerObservations(PeerObservationSubscriberID id) = 0;
};

class PeerObservationWriter {
 public:
  virtual ~PeerObservationWriter() = default;
  // Every link whose facts are not already "down" and empty goes down; at is the toggle time of
  // the links that were not down.
  virtual void MarkAllPeerLinksDown(base::Time at) = 0;
  virtual void RemovePeerObservation(const std::string& node_id) = 0;
  // The tunnel's full peer list: listed peers keep their link facts, the others disappear.
  virtual void ReplacePeerConfigurations(const std::vector<PeerConfiguration>& peers) = 0;
  virtual void UpdatePeerLinkObservation(const PeerLinkObservation& observation) = 0;
};

class PeerObservationStore final : public PeerObservationReader, public PeerObservationWriter {
 public:
  // log: the context's logger; the trace line of each change goes there.
  explicit PeerObservationStore(logging::Logger log);

  PeerObservationSnapshot GetPeerObservationSnapshot() const override;
  std::pair<PeerObservationSubscriberID, base::ChanPtr<PeerObservationChangedEvent>>
  SubscribePeerObservations(bool initial) override;
  void UnsubscribePeerObservations(PeerObservationSubscriberID id) override;

  void MarkAllPeerLinksDown(base::Time at) override;
  void RemovePeerObservation(const std::string& node_id) override;
  void ReplacePeerConfigurations(const std::vector<PeerConfiguration>& peers) override;
  void UpdatePeerLinkObservation(const PeerLinkObservation& observation) override;

 private:
  // Raises the generation and signals every subscriber; mu_ held for writing.
  void PublishLocked() REQUIRES(mu_);

  const logging::Logger log_;
  mutable base::SharedMutex mu_;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::map<std::string, PeerObservation> peers_ GUARDED_BY(mu_);  // never under an empty id
  SubscriberSet<PeerObservationChangedEvent, PeerObservationSubscriberID> subscribers_
      GUARDED_BY(mu_){1};
};

}  // namespace cv::runshared
