// The sockets of the in-tunnel stack as its callers see them: stream listeners, stream or
// connected datagram connections, and unconnected datagram sockets. Every blocking operation
// takes a context and returns its error (canceled, deadline exceeded) once it ends. All methods
// are safe from any thread; Close unblocks every operation in progress, which then fails with
// ErrClosed. The Async forms return at once and complete on the executor with what the
// blocking form would have returned (async.h offers them to coroutines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io_errors.h"
#include "base/netip.h"
#include "base/result.h"

namespace cv::platstack {

// Operations on a closed socket or stack: "use of closed network connection".
inline const base::Error& ErrClosed = base::ErrNetClosed;
// Read of a stream whose peer has finished sending and whose data is all read: "EOF".
inline const base::Error& ErrEOF = base::ErrEOF;

// Runs on the executor (base/executor.h) with the result of an asynchronous operation.
template <class T>
using AsyncHandler = std::function<void(base::Result<T>)>;

class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks until data is there; a stream may return fewer bytes than asked for, a datagram
  // socket returns one datagram (cut to the buffer).
  virtual base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) = 0;
  // A stream writes everything (blocking while the send buffer is full) unless an error
  // comes first, returning what was written; a datagram socket sends one datagram.
  virtual base::Result<std::size_t> Write(const base::Context& ctx,
                                          std::span<const std::uint8_t> data) = 0;
  // The buffers must stay valid until the handler runs.
  virtual void AsyncRead(const base::Context& ctx, std::span<std::uint8_t> buf,
                         AsyncHandler<std::size_t> handler) = 0;
  virtual void AsyncWrite(const base::Context& ctx, std::span<const std::uint8_t> data,
                          AsyncHandler<std::size_t> handler) = 0;
  // The first call closes; every call returns the first call's result.
  virtual base::Error Close() = 0;
  virtual base::AddrPort LocalAddr() const = 0;
  virtual base::AddrPort RemoteAddr() const = 0;
};

// Connections a stream listener keeps waiting for Accept; it resets those beyond.
inline constexpr std::size_t kAcceptBacklog = 128;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) = 0;
  virtual void AsyncAccept(const base::Context& ctx,
                           AsyncHandler<std::unique_ptr<Conn>> handler) = 0;
  // Closes the listener and the connections it accepted that Accept did not hand out yet; a
  // second call returns ErrClosed.
  virtual base::Error Close() = 0;
  virtual base::AddrPort Addr() const = 0;
};

struct Datagram {
  std::size_t size = 0;  // bytes placed in the buffer
  base::AddrPort from;
};

// A received datagram with bytes of its own.
struct OwnedDatagram {
  std::vector<std::uint8_t> bytes;
  base::AddrPort from;
};

// A datagram to send and where to.
struct OutgoingDatagram {
  std::span<const std::uint8_t> data;
  base::AddrPort to;
};

// The largest datagram a read takes whole.
inline constexpr std::size_t kMaxReadDatagram = 65535;

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual base::Result<Datagram> ReadFrom(const base::Context& ctx,
                                          std::span<std::uint8_t> buf) = 0;
  virtual base::Result<std::size_t> WriteTo(const base::Context& ctx,
                                            std::span<const std::uint8_t> data,
                                            const base::AddrPort& to) = 0;
  // Waits for a datagram as ReadFrom does, then appends it and those received after it that are
  // waiting already to out, max in all (at least one), each whole. By default one ReadFrom.
  virtual base::Error ReadBatchFrom(const base::Context& ctx, std::vector<OwnedDatagram>& out,
                                    std::size_t max) {
    (void)max;
    OwnedDatagram d{std::vector<std::uint8_t>(kMaxReadDatagram), {}};
    base::Result<Datagram> got = ReadFrom(ctx, d.bytes);
    if (!got.ok()) return got.error();
    d.bytes.resize(got->size);
    d.from = got->from;
    out.push_back(std::move(d));
    return {};
  }
  // Sends each datagram as WriteTo does, in order, all tried; the first error. By default one
  // WriteTo each.
  virtual base::Error WriteBatchTo(const base::Context& ctx,
                                   std::span<const OutgoingDatagram> datagrams) {
    base::Error first;
    for (const OutgoingDatagram& d : datagrams) {
      base::Result<std::size_t> n = WriteTo(ctx, d.data, d.to);
      if (!n.ok() && !first) first = n.error();
    }
    return first;
  }
  // A second call returns ErrClosed.
  virtual base::Error Close() = 0;
  virtual base::AddrPort LocalAddr() const = 0;
};

}  // namespace cv::platstack
