// Serving one pair of listeners: the UDP endpoint (a reader thread that takes the datagrams
// waiting in batches, answers those it can without waiting itself, sending the batch's replies
// together, and submits the others to the pair's handler pool) and the TCP listener (an acceptor
// and at most 256 connections, coroutines on the executor; a connection awaits each reply before it
// reads on). Both drop responses and answer a wrong opcode or question count with FORMERR before
// the handler sees the query.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/platform/platstack/conn.h"
#include "pkg/runtime/component/dns/handler_pool.h"
#include "pkg/runtime/component/dns/transport.h"

namespace cv::component::dns {

inline constexpr std::size_t kMaxTCPConnections = 256;

using QueryHandler =
    std::function<void(const base::Context& ctx, ResponseWriter& w, const dnsmsg::Message& q)>;
// Answers q at once when it can without waiting (true), else leaves it to the QueryHandler.
using ImmediateQueryHandler = std::function<bool(ResponseWriter& w, const dnsmsg::Message& q)>;

// Datagrams the UDP reader takes at once.
inline constexpr std::size_t kUDPReadBatch = 32;

// The FORMERR reply for an opcode the codec does not name or a question count other than one;
// none for a query the handler should see.
std::optional<dnsmsg::Message> EarlyFormatErrorReply(const dnsmsg::Message& query);

// Whether err only reports a closed transport or an ended context (it picks the log level).
bool IsExpectedTransportCloseError(const base::Error& err);

// 2 x the CPUs the process may use, at least 1.
std::size_t DefaultUDPWorkers();

// The CPUs the process may use / 2, from 1 to 4.
std::size_t DefaultUDPReaders();

// How long a reading thread that ServeUDP added waits for a datagram before it ends.
inline constexpr base::Duration kUDPReaderIdle = std::chrono::seconds(10);

// Reads on the calling thread until a read fails, ctx ends or the pool refuses a job, with up to
// readers - 1 more reading threads while datagrams queue up: one more starts whenever a read
// takes a whole batch, and one ends when it has waited reader_idle for a datagram. Jobs that run
// once ctx has ended are dropped unanswered; handler must outlive the pool's Close. immediate
// (may be empty) runs on the reading threads.
void ServeUDP(const base::Context& ctx, platstack::PacketConn& conn, const QueryHandler& handler,
              const ImmediateQueryHandler& immediate, const logging::Logger& log, HandlerPool& pool,
              std::size_t readers, base::Duration reader_idle = kUDPReaderIdle);

// The TCP side of a pair while it is served.
class TCPServing {
 public:
  virtual ~TCPServing() = default;
  // After the listener was closed: closes the connections still open and waits until the
  // acceptor and every connection have ended.
  virtual void Wait() = 0;
};

// Accepts until accepting fails or ctx ends. deadline bounds each message's read and each
// reply's write. The listener and the pool must outlive Wait().
std::shared_ptr<TCPServing> ServeTCP(const base::Context& ctx, platstack::Listener& listener,
                                     QueryHandler handler, logging::Logger log,
                                     base::Duration deadline, std::shared_ptr<HandlerPool> pool);

}  // namespace cv::component::dns
