// The datapath multiplexer: one relay path (PeerConn) per WireGuard peer. Outbound, a peer's
// datagrams go over this node's selected relay connections, each over the first that takes it;
// inbound, every datagram of any relay connection reaches the receiver of the peer whose node
// address sent it. Writers read the selected list as one immutable snapshot without a lock; the
// maps take a read-write lock (then a PeerEntry's lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/relay/conn.h"
#include "pkg/relay/node_address.h"
#include "pkg/transport/errors.h"
#include "pkg/transport/receiver.h"
#include "pkg/transport/transport.h"

namespace cv::relay {

class DatapathMux;
struct PeerEntry;

using SelectedConns = std::vector<std::shared_ptr<DatagramConn>>;  // entries may be null

// One holder's handle on a peer's relay path. Every AcquirePeerConn gives a new handle; the peer
// stays registered until its last handle closes, and a closing handle clears the receiver only
// when it is still the one this handle set.
class PeerConn {
 public:
  PeerConn(std::shared_ptr<DatapathMux> mux, std::shared_ptr<PeerEntry> entry,
           std::uintptr_t receiver_id);
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets);
  transport::ActivePathInfo ActivePathInfo() const;
  // The first call releases this handle; later calls do nothing. Never fails.
  base::Error Close();

 private:
  const std::shared_ptr<DatapathMux> mux_;
  const std::shared_ptr<PeerEntry> entry_;
  const std::uintptr_t receiver_id_;
  std::atomic<bool> closed_{false};
};

struct PeerEntry {
  std::string peer_id;
  std::shared_ptr<const NodeAddress> node_address;
  base::SharedMutex mu;  // over the receiver
  transport::PacketBatchReceiver packet_handler GUARDED_BY(mu);
  int handles = 0;  // under the multiplexer's lock
};

class DatapathMux : public std::enable_shared_from_this<DatapathMux> {
 public:
  explicit DatapathMux(logging::Logger log) : log_(std::move(log)) {}

  // A new handle on the serial's path, whose receiver becomes the given one; none for an empty
  // serial.
  std::unique_ptr<PeerConn> AcquirePeerConn(const std::string& serial,
                                            transport::PacketBatchReceiver receiver);
  // Stores a copy of the list (an entry may be null).
  void SetSelectedConns(SelectedConns conns);
  std::shared_ptr<const SelectedConns> SelectedConnsSnapshot() const;
  // Runs on a receiving connection's thread; the packet is released unless delivered.
  void HandleInboundPacket(transport::RoutedPacket packet);
  // Empties the selected list and both maps; handles already given out stay valid.
  void Close();

  // Registered peers, for tests and reports.
  std::size_t PeerCount() const;

 private:
  friend class PeerConn;
  std::pair<std::size_t, base::Error> WriteRelayBatch(
      std::span<const std::span<const std::uint8_t>> packets, const NodeAddress& destination);
  transport::ActivePathInfo ActivePath() const;
  void ReleasePeerConn(const std::shared_ptr<PeerEntry>& entry, std::uintptr_t receiver_id);

  const logging::Logger log_;
  std::atomic<std::shared_ptr<const SelectedConns>> selected_conns_;
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PeerEntry>> peer_conn_by_id_ GUARDED_BY(mu_);
  std::unordered_map<NodeAddress, std::shared_ptr<PeerEntry>, NodeAddressHash> peer_conn_by_address_
      GUARDED_BY(mu_);
};

std::shared_ptr<DatapathMux> NewDatapathMux(logging::Logger log);

}  // namespace cv::relay
