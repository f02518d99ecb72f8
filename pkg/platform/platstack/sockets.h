// The stack's sockets over lwIP PCBs: the state that lwIP's callbacks share with the threads that
// use a socket, and the factories the Stack opens them with. A socket's PCB and its link to the
// stack are guarded by the core lock; its buffers and flags by its own mutex, which lwIP's
// callbacks take under the core lock. Only the Stack includes this header.
#pragma once

#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platstack/conn.h"
#include "pkg/platform/platstack/directions.h"
#include "pkg/platform/platstack/lwip.h"
#include "pkg/platform/platstack/lwip_core.h"

namespace cv::platstack {

// Local ports we choose for dials and for listeners on port 0.
inline constexpr std::uint16_t kEphemeralPortFirst = 20000;
inline constexpr std::uint16_t kEphemeralPortLast = 20999;

// A socket that owns a PCB.
class PcbSocket {
 public:
  virtual ~PcbSocket() = default;
  // The stack is closing: drop the PCB (aborting a connection) and fail from now on. Called
  // under the core lock, after the stack forgot the socket.
  virtual void DetachLocked() REQUIRES(kLwipCore) = 0;
};

// What the Stack keeps under the core lock: its netifs, its live sockets and its port cursor.
// Sockets hold a pointer to it while they are registered; the Stack detaches them all under the
// core lock before it frees this.
struct CoreState {
  std::unordered_map<base::Addr, std::unique_ptr<netif>> netifs;
  std::unordered_map<PcbSocket*, std::shared_ptr<PcbSocket>> sockets;
  std::uint16_t next_port_offset = 0;
  bool closed = false;
  // Run under the core lock for every connection that lwIP accepts for a listener, and for
  // every such connection that is let go of before Accept handed it out (its PCB gone).
  std::function<void(const FlowKey&)> on_accepted;
  std::function<void(const FlowKey&)> on_abandoned;

  void Register(std::shared_ptr<PcbSocket> socket);
  void Forget(PcbSocket* socket);
  // Calls bind with ports of the ephemeral range in turn until one is not in use.
  err_t BindEphemeral(const std::function<err_t(std::uint16_t)>& bind);
};

// The mutex and condition variable of one socket, and its parked asynchronous operations.
// Blocking calls register Wake with their context before they take the mutex, so a context that
// ends at any moment wakes them; asynchronous ones park until the next Notify.
struct SocketSignal {
  base::Mutex mu;
  base::CondVar cv;
  // Guarded by mu. Every Notify bumps changes, so an operation that found nothing to do can tell
  // whether it missed a change before it parked.
  std::uint64_t changes GUARDED_BY(mu) = 0;
  std::vector<std::function<void()>> parked GUARDED_BY(mu);

  // The socket's state changed: wakes the blocking calls and posts the parked operations to the
  // executor to try again. Never call it holding mu.
  void Notify();
  void Wake() { Notify(); }
  // Something arrived that one blocking call consumes: wakes one of them (each blocking caller
  // takes what is queued before it waits), and posts the parked operations like Notify.
  void NotifyOne();
};

// Calls handler with result on the executor.
template <class T>
void PostResult(AsyncHandler<T> handler, base::Result<T> result) {
  boost::asio::post(base::Executor::Get().io(),
                    [handler = std::move(handler), result = std::move(result)]() mutable {
                      handler(std::move(result));
                    });
}

template <class Socket>
[[nodiscard]] base::DoneRegistration WakeWhenDone(const base::Context& ctx,
                                                  const std::shared_ptr<Socket>& socket) {
  return ctx.OnDone([socket] { socket->signal.Wake(); });
}

// One asynchronous operation on a socket: attempt runs (first on the caller's thread, later on
// the executor) until it gives a result, which goes to the handler on the executor. attempt gives
// nullopt while the operation would block; it reports the context's end itself.
template <class T>
class AsyncOp final : public std::enable_shared_from_this<AsyncOp<T>> {
 public:
  using Attempt = std::function<std::optional<base::Result<T>>()>;

  template <class Socket>
  static void Start(const std::shared_ptr<Socket>& socket, const base::Context& ctx,
                    Attempt attempt, AsyncHandler<T> handler) {
    auto op = std::shared_ptr<AsyncOp>(
        new AsyncOp(socket, socket->signal, std::move(attempt), std::move(handler)));
    op->done_ = WakeWhenDone(ctx, socket);
    op->Step();
  }

 private:
  AsyncOp(std::shared_ptr<void> owner, SocketSignal& signal, Attempt attempt,
          AsyncHandler<T> handler)
      : owner_(std::move(owner)),
        signal_(signal),
        attempt_(std::move(attempt)),
        handler_(std::move(handler)) {}

  void Step() {
    for (;;) {
      std::uint64_t seen = 0;
      {
        base::MutexLock lock(signal_.mu);
        seen = signal_.changes;
      }
      std::optional<base::Result<T>> result = attempt_();
      if (result) {
        done_.Reset();
        PostResult(std::move(handler_), std::move(*result));
        return;
      }
      base::MutexLock lock(signal_.mu);
      if (signal_.changes != seen) continue;
      signal_.parked.push_back([self = this->shared_from_this()] { self->Step(); });
      return;
    }
  }

  const std::shared_ptr<void> owner_;  // keeps signal_ alive
  SocketSignal& signal_;
  const Attempt attempt_;
  AsyncHandler<T> handler_;
  base::DoneRegistration done_;
};

// Runs when a socket is closed (the direction bookkeeping of its flow or socket).
using CloseHook = std::function<void()>;
// Runs when a listening or bound socket is closed, with the address it was bound to.
using ListenerCloseHook = std::function<void(const base::AddrPort& bound)>;
// Makes the close hook of an accepted connection.
using AcceptHookFactory =
    std::function<CloseHook(const base::AddrPort& local, const base::AddrPort& remote)>;

// A connection whose close hook is set once it is known, before the connection is handed out.
class HookedConn : public Conn {
 public:
  virtual void SetCloseHook(CloseHook hook) = 0;
};

// Errors are lwIP's, unwrapped; the Stack adds the context. None take the core lock on entry.
base::Result<std::unique_ptr<Listener>> ListenTcp(CoreState& core, const base::AddrPort& local,
                                                  AcceptHookFactory accept_hook,
                                                  ListenerCloseHook close_hook);
base::Result<std::unique_ptr<HookedConn>> DialTcp(const base::Context& ctx, CoreState& core,
                                                  const base::Addr& local,
                                                  const base::AddrPort& remote);
// As DialTcp, completing on the executor.
void AsyncDialTcp(const base::Context& ctx, CoreState& core, const base::Addr& local,
                  const base::AddrPort& remote, AsyncHandler<std::unique_ptr<HookedConn>> handler);
base::Result<std::unique_ptr<PacketConn>> ListenUdp(CoreState& core, const base::AddrPort& local,
                                                    ListenerCloseHook close_hook);
base::Result<std::unique_ptr<HookedConn>> DialUdp(CoreState& core, const base::Addr& local,
                                                  const base::AddrPort& remote);

}  // namespace cv::platstack
