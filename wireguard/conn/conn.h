// How the WireGuard engine reaches the network. A Bind opens receive functions that lend
// received datagrams as BorrowedPackets (no copy) and sends batches of datagrams to an Endpoint.
// Every operation of a Bind may be called from any thread; Send is called concurrently by many
// tasks, each receive function by one task at a time. Send runs on the executor (the peers'
// sequential senders and timers), so it must not wait for room: what cannot leave now is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io_errors.h"
#include "base/netip.h"
#include "base/result.h"

namespace cv::wireguard::conn {

// What receive functions (and sends) report once their bind is closed:
// "use of closed network connection".
inline const base::Error& ErrClosed = base::ErrNetClosed;

// Where datagrams go to and come from. Endpoints are shared: the peer record, queued elements
// and borrowed packets may hold the same one.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Forgets the cached source address, if the endpoint keeps one.
  virtual void ClearSrc() = 0;
  // The destination address (the handshake rate limiter's key).
  virtual base::Addr DstIP() const = 0;
  // The destination as bytes (input of the cookie MAC).
  virtual std::vector<std::uint8_t> DstToBytes() const = 0;
  // The destination as text: "1.2.3.4:51820", "[2001:db8::1]:51820".
  virtual std::string DstToString() const = 0;
  // The source address, invalid when none is known.
  virtual base::Addr SrcIP() const = 0;
  // The source as text, empty when none is known.
  virtual std::string SrcToString() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// A received datagram lent by its bind. The receiver owns it from the moment a receive function
// returns it until it calls Release, exactly once; until then the memory stays valid and the
// receiver may write into it (the engine decrypts in place).
class BorrowedPacket {
 public:
  // The datagram inside the lent memory.
  virtual std::span<std::uint8_t> Bytes() = 0;
  // The usable size of the lent memory from the start of Bytes() on (at least Bytes().size()).
  virtual std::size_t Capacity() const = 0;
  // Where the datagram came from.
  virtual const EndpointPtr& Endpoint() const = 0;
  // Gives the memory back; the packet must not be touched afterwards.
  virtual void Release() = 0;

 protected:
  ~BorrowedPacket() = default;  // owned by its bind, never deleted through this interface
};

// One receive function of an open bind: waits for at least one datagram, fills the first n slots
// (n at most slots.size() and the bind's BatchSize) and returns n. A closed bind makes pending
// and later calls return ErrClosed (a failed call fills no slot).
struct ReceiveBorrowedFunc {
  using Func = std::function<base::Result<std::size_t>(std::span<BorrowedPacket*> slots)>;

  // The function's own name for log lines, e.g. "receiveIPv4" or "receiveBorrowed".
  std::string name;
  Func receive;
  // Optional: receive without waiting (0 when nothing has arrived), for a caller that waits on
  // wait_files together with other files. Calls of receive and try_receive must not overlap.
  Func try_receive{};
  // With try_receive: files that turn readable when a datagram may have arrived or the bind has
  // closed (level-triggered; they stay valid until the bind closes).
  std::vector<int> wait_files{};

  base::Result<std::size_t> operator()(std::span<BorrowedPacket*> slots) const {
    return receive(slots);
  }
};

// The short name of a receive function for log lines: its name without any qualification, with
// a trailing "IPv4" or "IPv6" shortened to "v4" or "v6"; an unnamed function shows its address
// in hexadecimal.
std::string PrettyName(const ReceiveBorrowedFunc& fn);

struct OpenResult {
  std::vector<ReceiveBorrowedFunc> receive_funcs;  // one receive task each
  std::uint16_t actual_port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;

  // The largest number of datagrams one receive call returns and one Send carries.
  virtual int BatchSize() const = 0;
  // Makes every pending and later call of the receive functions fail with ErrClosed.
  virtual base::Error Close() = 0;
  // Opens the bind on port (0: any) and returns its receive functions and the port used.
  virtual base::Result<OpenResult> Open(std::uint16_t port) = 0;
  // Turns an endpoint text of the UAPI ("address:port") into an Endpoint.
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // Sends the datagrams, in order, to the endpoint, without waiting for room.
  virtual base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                           const EndpointPtr& endpoint) = 0;
  // Applies a firewall mark to the bind's sockets.
  virtual base::Error SetMark(std::uint32_t mark) = 0;
};

// A send that switched UDP segmentation offload off on a local address and sent again; the
// result of that second send is retry_err. Is() and As() see through to retry_err.
class ErrUDPGSODisabled final : public base::ErrorPayload {
 public:
  ErrUDPGSODisabled(std::string on_laddr, base::Error retry_err);

  // "disabled UDP GSO on %s, NIC(s) may not support checksum offload"
  std::string Message() const override;
  std::span<const base::Error> Causes() const override;

  const std::string& on_laddr() const { return on_laddr_; }
  const base::Error& retry_err() const { return retry_err_; }

 private:
  std::string on_laddr_;
  base::Error retry_err_;
};

base::Error NewErrUDPGSODisabled(std::string on_laddr, base::Error retry_err);

}  // namespace cv::wireguard::conn
