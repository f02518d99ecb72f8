// MuxDefault: shares one overlay UDP socket between this node's STUN transactions, the binding
// requests of peers and the WireGuard datagrams of the peers whose direct path uses it. A reader
// task on the executor reads batches, or, while a read host has the socket, the host's thread
// does; STUN responses go to the transaction that sent the request, binding requests to the
// handler of the local username fragment, and user datagrams, without copying, to the receiver
// registered for their sender. Registrations and writes come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/fsm/strand_loop.h"
#include "pkg/ice/net_conn.h"
#include "pkg/ice/udp_addr.h"
#include "pkg/stun/binding.h"
#include "pkg/stun/message.h"
#include "pkg/stun/timing.h"
#include "pkg/transport/read_host.h"
#include "pkg/transport/receiver.h"

namespace cv::ice {

class PacketPool;

class MuxDefault final : public transport::ReadSource,
                         public std::enable_shared_from_this<MuxDefault> {
 public:
  // Reads datagrams of at most PacketBufferSize(tunnel_mtu) bytes. strand: where the clean-up
  // ticker runs (none: a new executor strand).
  static base::Result<std::shared_ptr<MuxDefault>> New(std::shared_ptr<NetConn> conn,
                                                       int tunnel_mtu, stun::Timing timing,
                                                       logging::Logger log,
                                                       std::shared_ptr<fsm::Strand> strand = {});
  ~MuxDefault() override;

  // Stops reading and closes the socket once a read under way has ended (never from a receiver
  // or handler the read calls); later calls return at once.
  base::Error Close();

  base::Error RegisterSTUNServerByRemoteAddr(const base::AddrPort& remote, stun::ReceiverFn fn);
  base::Error UnregisterSTUNServerByRemoteAddr(const base::AddrPort& remote);
  base::Error RegisterSTUNServerByUfrag(const std::string& ufrag, stun::ReceiverFn fn);
  base::Error UnregisterSTUNServerByUfrag(const std::string& ufrag);
  base::Error RegisterPacketReceiverByRemoteAddr(const base::AddrPort& remote,
                                                 transport::ReceiverRegistration registration);
  base::Error UnregisterReceiverByRemoteAddr(const base::AddrPort& remote);

  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> bytes, const base::AddrPort& to);
  std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort& to);
  // Sends the message; with a receiver, its transaction waits for one response until the
  // timing's request deadline.
  base::Error WriteSTUNTo(const stun::Message& message, const base::AddrPort& to,
                          stun::ReceiverFn receiver);

  // One read of a batch and its dispatch; the reader task calls it whenever the socket is
  // readable. Returns the read's error. Reads never overlap.
  base::Error ReadOnce();
  // Hands the reading to host, which attaches the socket, or, with none (or a host that takes
  // no sources, or a socket without a file), back to the executor reader.
  void SetReadHost(std::shared_ptr<transport::ReadHost> host);
  // The host's faces.
  int File() const override { return conn_->File(); }
  bool ReadReady() override;
  // Receive buffers not back in the pool.
  std::size_t PacketsLent() const;

 private:
  MuxDefault(std::shared_ptr<NetConn> conn, int tunnel_mtu, stun::Timing timing,
             logging::Logger log, std::shared_ptr<fsm::Strand> strand);
  void ArmReader();
  // Arms the executor reader unless it is armed, a host reads or the mux is closed. Under
  // close_mu_.
  void ArmReaderLocked() REQUIRES(close_mu_);
  void OnReadable(base::Error err);
  // ReadOnce under read_mu_.
  base::Error ReadLocked() REQUIRES(read_mu_);
  void ArmCleanup();
  base::Error DispatchSTUN(std::span<const std::uint8_t> bytes, const base::AddrPort& from);
  void DispatchUser(std::span<ReceivedPacket*> run);

  struct Pending {
    stun::ReceiverFn receiver;
    fsm::LoopClock::time_point deadline;
  };

  std::shared_ptr<NetConn> conn_;
  stun::Timing timing_;
  logging::Logger log_;
  std::shared_ptr<fsm::Strand> strand_;
  std::size_t buffer_size_;
  std::shared_ptr<PacketPool> pool_;

  base::SharedMutex stun_servers_mu_;
  std::map<base::AddrPort, stun::ReceiverFn> stun_by_remote_ GUARDED_BY(stun_servers_mu_);
  std::map<std::string, stun::ReceiverFn, std::less<>> stun_by_ufrag_ GUARDED_BY(stun_servers_mu_);

  base::Mutex requests_mu_;
  std::map<stun::TransactionID, Pending> requests_ GUARDED_BY(requests_mu_);

  struct Receiver {
    transport::ReceiverRegistration registration;
    std::shared_ptr<const UDPAddr> addr;  // made once: delivery allocates nothing
  };
  base::SharedMutex receivers_mu_;
  std::map<base::AddrPort, Receiver> receivers_ GUARDED_BY(receivers_mu_);

  base::Mutex close_mu_;  // guards the six fields below; taken before the host's own lock
  bool closed_ = false;
  std::shared_ptr<fsm::StrandTimer> cleanup_ GUARDED_BY(close_mu_);
  std::shared_ptr<transport::ReadHost> host_;
  bool armed_ = false;  // an executor wait is outstanding
  // Hosts attached so far (each pauses the executor's waits), and their count when the
  // outstanding wait was armed.
  std::uint64_t pauses_ = 0;
  std::uint64_t armed_at_ = 0;

  base::Mutex read_mu_;  // held by each read and its dispatch, and while the socket closes
  bool socket_closed_ = false;

  // The reader's wake-up, made once: arming a wait allocates nothing.
  NetConn::ReadyFn on_readable_;
  // Reader state, touched only by the reader (one read at a time).
  std::vector<ReceivedPacket*> batch_;
  std::vector<transport::RoutedPacket> delivery_;
};

// A remote endpoint as the tables key it: IPv4-mapped addresses become IPv4, IPv4 has no zone.
base::AddrPort RemoteKey(const base::AddrPort& addr);

}  // namespace cv::ice
