#include "pkg/runtime/component/dns/serve.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu_count.h"
#include "base/executor.h"
#include "base/io_errors.h"
#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "base/strings.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/platform/platstack/async.h"

namespace cv::component::dns {
namespace {

namespace asio = boost::asio;

class UDPResponseWriter final : public ResponseWriter {
 public:
  UDPResponseWriter(platstack::PacketConn& conn, base::AddrPort local, base::AddrPort remote)
      : conn_(conn), local_(local), remote_(remote) {}
  base::AddrPort LocalAddr() const override { return local_; }
  base::AddrPort RemoteAddr() const override { return remote_; }
  std::string Network() const override { return "udp"; }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> message) override {
    return conn_.WriteTo(base::Background(), message, remote_);
  }

 private:
  platstack::PacketConn& conn_;
  const base::AddrPort local_;
  const base::AddrPort remote_;
};

// The replies of one read batch, sent together once the batch is through.
class ReplyBatch {
 public:
  explicit ReplyBatch(platstack::PacketConn& conn) : conn_(conn) {}

  void Add(std::span<const std::uint8_t> message, const base::AddrPort& to) {
    if (bytes_.size() == used_) bytes_.emplace_back();
    bytes_[used_].assign(message.begin(), message.end());
    datagrams_.push_back({bytes_[used_++], to});
  }
  // A lost reply leaves its client to time out.
  base::Error Send() {
    base::Error err;
    if (!datagrams_.empty()) err = conn_.WriteBatchTo(base::Background(), datagrams_);
    datagrams_.clear();
    used_ = 0;
    return err;
  }

 private:
  platstack::PacketConn& conn_;
  std::vector<std::vector<std::uint8_t>> bytes_;  // kept for the next batch
  std::size_t used_ = 0;
  std::vector<platstack::OutgoingDatagram> datagrams_;
};

// Writes into the batch; the handler answering on the reading thread uses it.
class BatchedUDPResponseWriter final : public ResponseWriter {
 public:
  BatchedUDPResponseWriter(ReplyBatch& batch, base::AddrPort local, base::AddrPort remote)
      : batch_(batch), local_(local), remote_(remote) {}
  base::AddrPort LocalAddr() const override { return local_; }
  base::AddrPort RemoteAddr() const override { return remote_; }
  std::string Network() const override { return "udp"; }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> message) override {
    batch_.Add(message, remote_);
    return message.size();
  }

 private:
  ReplyBatch& batch_;
  const base::AddrPort local_;
  const base::AddrPort remote_;
};

// The 2-byte length and the message, for one write.
base::Result<std::vector<std::uint8_t>> Framed(std::span<const std::uint8_t> message) {
  if (message.size() > 0xffff) return base::Error::New("DNS message too long for TCP");
  std::vector<std::uint8_t> framed;
  framed.reserve(message.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(message.size()));
  framed.insert(framed.end(), message.begin(), message.end());
  return framed;
}

// Used by the handler on a pool thread, where blocking is allowed.
class TCPResponseWriter final : public ResponseWriter {
 public:
  TCPResponseWriter(std::shared_ptr<platstack::Conn> conn, base::Duration deadline)
      : conn_(std::move(conn)), deadline_(deadline) {}
  base::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  base::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string Network() const override { return "tcp"; }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> message) override {
    CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> framed, Framed(message));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), deadline_);
    base::Result<std::size_t> n = conn_->Write(ctx, framed);
    cancel();
    return n;
  }

 private:
  const std::shared_ptr<platstack::Conn> conn_;
  const base::Duration deadline_;
};

// Whether a listener hands the query on: responses are dropped, and a wrong opcode or question
// count gets the FORMERR reply in formerr.
bool PassOn(const dnsmsg::Message& query, std::vector<std::uint8_t>& formerr) {
  formerr.clear();
  if (query.header.response) return false;
  if (std::optional<dnsmsg::Message> reply = EarlyFormatErrorReply(query)) {
    if (base::Result<std::vector<std::uint8_t>> packed = dnsmsg::Pack(*reply); packed.ok()) {
      formerr = std::move(*packed);
    }
    return false;
  }
  return true;
}

// The acceptor and its connections: the live ones (to close them at the end) and the count of
// coroutines still running. Every co_await takes a named awaitable and stays out of conditions:
// g++ 12 destroys temporaries of a co_await expression twice.
class TCPServer final : public TCPServing, public std::enable_shared_from_this<TCPServer> {
 public:
  TCPServer(const base::Context& ctx, platstack::Listener& listener, QueryHandler handler,
            logging::Logger log, base::Duration deadline, std::shared_ptr<HandlerPool> pool)
      : ctx_(ctx),
        listener_(listener),
        handler_(std::move(handler)),
        log_(std::move(log)),
        deadline_(deadline),
        pool_(std::move(pool)),
        job_ctx_(pool_->WithInventoryWaitBudget(base::Background())) {}

  void Start() {
    running_ = 1;
    asio::co_spawn(base::Executor::Get().io(), Accept(shared_from_this()), asio::detached);
  }

  void Wait() override {
    base::MutexLock lock(mu_);
    done_cv_.Wait(lock, [&]() REQUIRES(mu_) { return accepting_done_; });
    for (const std::shared_ptr<platstack::Conn>& c : live_) (void)c->Close();  // ends its reads
    done_cv_.Wait(lock, [&]() REQUIRES(mu_) { return running_ == 0; });
  }

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<TCPServer> self) {
    for (;;) {
      auto accepting = platstack::AsyncAccept(self->listener_, self->ctx_, asio::use_awaitable);
      base::Result<std::unique_ptr<platstack::Conn>> accepted = co_await std::move(accepting);
      if (!accepted.ok()) {
        if (!self->ctx_.Done()) {
          if (IsExpectedTransportCloseError(accepted.error())) {
            self->log_.Debugf("DNS TCP accept stopped: {}", accepted.error());
          } else {
            self->log_.Errorf("DNS TCP accept error: {}", accepted.error());
          }
        }
        break;
      }
      std::shared_ptr<platstack::Conn> conn = std::move(*accepted);
      if (self->ctx_.Done()) {
        (void)conn->Close();  // serving ends, and the connection with it
        break;
      }
      if (!self->TakeSlot(conn)) {
        self->log_.Warnf("DNS TCP connection limit reached; dropping connection from {}",
                         conn->RemoteAddr());
        (void)conn->Close();  // dropped on purpose
        continue;
      }
      asio::co_spawn(base::Executor::Get().io(), Serve(self, conn), asio::detached);
    }
    self->Finish(nullptr, true);
  }

  bool TakeSlot(const std::shared_ptr<platstack::Conn>& conn) {
    base::MutexLock lock(mu_);
    if (live_.size() >= kMaxTCPConnections) return false;
    live_.insert(conn);
    ++running_;
    return true;
  }

  void Finish(const std::shared_ptr<platstack::Conn>& conn, bool acceptor) {
    base::MutexLock lock(mu_);
    if (conn) live_.erase(conn);
    if (acceptor) accepting_done_ = true;
    --running_;
    done_cv_.NotifyAll();
  }

  // Fills buf; false when a read fails or the stream ends first.
  static asio::awaitable<bool> ReadFull(platstack::Conn& conn, const base::Context& ctx,
                                        std::span<std::uint8_t> buf) {
    std::size_t have = 0;
    while (have < buf.size()) {
      auto reading = platstack::AsyncRead(conn, ctx, buf.subspan(have), asio::use_awaitable);
      base::Result<std::size_t> n = co_await std::move(reading);
      if (!n.ok() || *n == 0) co_return false;
      have += *n;
    }
    co_return true;
  }

  // The next message after any zero lengths, each read within the deadline; none once a read
  // fails.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> ReadMessage(platstack::Conn& conn) {
    for (;;) {
      std::pair<base::Context, base::CancelFunc> deadline =
          base::WithTimeout(base::Background(), deadline_);
      std::array<std::uint8_t, 2> prefix{};
      auto reading_prefix = ReadFull(conn, deadline.first, prefix);
      bool ok = co_await std::move(reading_prefix);
      std::optional<std::vector<std::uint8_t>> out;
      if (ok) {
        out.emplace((std::size_t{prefix[0]} << 8) | prefix[1]);
        if (!out->empty()) {
          auto reading_body = ReadFull(conn, deadline.first, *out);
          ok = co_await std::move(reading_body);
          if (!ok) out.reset();
        }
      }
      deadline.second();
      if (!out || !out->empty()) co_return out;
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<TCPServer> self,
                                     std::shared_ptr<platstack::Conn> conn) {
    auto writer = std::make_shared<TCPResponseWriter>(conn, self->deadline_);
    std::vector<std::uint8_t> formerr;
    for (;;) {
      auto reading = self->ReadMessage(*conn);
      std::optional<std::vector<std::uint8_t>> bytes = co_await std::move(reading);
      if (!bytes) break;
      auto query = std::make_shared<base::Result<dnsmsg::Message>>(dnsmsg::Unpack(*bytes));
      if (!query->ok()) {
        self->log_.Debugf("DNS: malformed TCP message: {}", query->error());
        continue;
      }
      if (!PassOn(**query, formerr)) {
        base::Result<std::vector<std::uint8_t>> framed = Framed(formerr);
        if (formerr.empty() || !framed.ok()) continue;
        std::pair<base::Context, base::CancelFunc> deadline =
            base::WithTimeout(base::Background(), self->deadline_);
        auto writing = platstack::AsyncWrite(*conn, deadline.first, *framed, asio::use_awaitable);
        base::Result<std::size_t> n = co_await std::move(writing);
        deadline.second();
        if (!n.ok()) break;
        continue;
      }
      std::function<void()> job = [self, writer, query] {
        self->handler_(self->job_ctx_, *writer, **query);
      };
      auto running = base::AsyncRunOnPool(*self->pool_, std::move(job), asio::use_awaitable);
      const bool ran = co_await std::move(running);
      if (!ran) break;
    }
    (void)conn->Close();  // the connection is over either way
    self->Finish(conn, false);
  }

  const base::Context ctx_;
  platstack::Listener& listener_;
  const QueryHandler handler_;
  const logging::Logger log_;
  const base::Duration deadline_;
  const std::shared_ptr<HandlerPool> pool_;
  const base::Context job_ctx_;  // the handler's: no deadline, the pool's wait budget

  base::Mutex mu_;
  base::CondVar done_cv_;
  std::set<std::shared_ptr<platstack::Conn>> live_ GUARDED_BY(mu_);
  int running_ = 0;
  bool accepting_done_ = false;
};

}  // namespace

std::optional<dnsmsg::Message> EarlyFormatErrorReply(const dnsmsg::Message& query) {
  if (dnsmsg::IsKnownOpcode(query.header.opcode) && query.question.size() == 1) {
    return std::nullopt;
  }
  dnsmsg::Message reply = dnsmsg::MakeReply(query);
  reply.header.rcode = dnsmsg::kRcodeFormatError;
  return reply;
}

bool IsExpectedTransportCloseError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::Canceled) || base::Is(err, base::ErrEOF) ||
      base::Is(err, base::ErrNetClosed)) {
    return true;
  }
  const std::string text = base::ToLower(err.Message());
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("endpoint is in invalid state") != std::string::npos;
}

std::size_t DefaultUDPWorkers() { return std::max<std::size_t>(1, 2 * base::UsableCpuCount()); }

std::size_t DefaultUDPReaders() {
  return std::clamp<std::size_t>(base::UsableCpuCount() / 2, 1, 4);
}

namespace {

// How a reader of ServeUDP ended.
enum class ReaderEnd { kStopped, kIdle };

// One reader of ServeUDP until a read fails, ctx ends, the pool refuses a job or, with an idle
// limit, no datagram comes for that long; batch_filled runs after each read that took a whole
// batch (more are likely waiting).
ReaderEnd ReadAndAnswer(const base::Context& ctx, const base::Context& job_ctx,
                        platstack::PacketConn& conn, const QueryHandler& handler,
                        const ImmediateQueryHandler& immediate, const logging::Logger& log,
                        HandlerPool& pool, std::optional<base::Duration> idle_limit,
                        const std::function<void()>& batch_filled) {
  const base::AddrPort local = conn.LocalAddr();
  std::vector<platstack::OwnedDatagram> datagrams;
  std::vector<std::pair<dnsmsg::Message, base::AddrPort>> for_pool;
  ReplyBatch replies(conn);
  std::vector<std::uint8_t> formerr;
  for (;;) {
    datagrams.clear();
    base::Error err;
    if (idle_limit) {
      auto [read_ctx, cancel] = base::WithTimeout(ctx, *idle_limit);
      err = conn.ReadBatchFrom(read_ctx, datagrams, kUDPReadBatch);
      cancel();
      if (err && read_ctx.Done() && !ctx.Done()) return ReaderEnd::kIdle;
    } else {
      err = conn.ReadBatchFrom(ctx, datagrams, kUDPReadBatch);
    }
    if (err) {
      if (ctx.Done()) {
        log.Debugf("DNS: serveUDP on {} stopped by context cancellation", local);
      } else if (IsExpectedTransportCloseError(err)) {
        log.Debugf("DNS: serveUDP on {} transport closed (will trigger reconnect): {}", local, err);
      } else {
        log.Errorf("DNS: serveUDP on {} unexpected read error (will trigger reconnect): {}", local,
                   err);
      }
      return ReaderEnd::kStopped;
    }
    if (datagrams.size() >= kUDPReadBatch) batch_filled();
    for (const platstack::OwnedDatagram& d : datagrams) {
      base::Result<dnsmsg::Message> query = dnsmsg::Unpack(d.bytes);
      if (!query.ok()) {
        log.Debugf("DNS: malformed UDP message from {}: {}", d.from, query.error());
        continue;
      }
      if (!PassOn(*query, formerr)) {
        if (!formerr.empty()) replies.Add(formerr, d.from);
        continue;
      }
      BatchedUDPResponseWriter writer(replies, local, d.from);
      if (immediate && !ctx.Done() && immediate(writer, *query)) continue;
      for_pool.emplace_back(std::move(*query), d.from);
    }
    if (base::Error err = replies.Send()) log.Debugf("DNS: UDP replies on {}: {}", local, err);
    for (auto& [query, from] : for_pool) {
      auto writer = std::make_shared<UDPResponseWriter>(conn, local, from);
      auto job = [job_ctx, &handler, writer, q = std::move(query)] {
        if (!job_ctx.Done()) handler(job_ctx, *writer, q);
      };
      if (!pool.Submit(ctx, std::move(job))) return ReaderEnd::kStopped;
    }
    for_pool.clear();
  }
}

}  // namespace

void ServeUDP(const base::Context& ctx, platstack::PacketConn& conn, const QueryHandler& handler,
              const ImmediateQueryHandler& immediate, const logging::Logger& log, HandlerPool& pool,
              std::size_t readers, base::Duration reader_idle) {
  const base::AddrPort local = conn.LocalAddr();
  log.Debugf("DNS: serveUDP started on {}", local);
  const base::Context job_ctx = pool.WithInventoryWaitBudget(ctx);
  // A reader that stops stops the others; one that idles only ends itself.
  auto [readers_ctx, stop] = base::WithCancel(ctx);
  const std::size_t most_added = std::max<std::size_t>(readers, 1) - 1;
  base::OnDemandPool added("dns-udp-read", most_added, std::numeric_limits<std::size_t>::max(),
                           base::Duration::zero());
  std::atomic<std::size_t> added_running{0};
  std::function<void()> add_reader = [&, readers_ctx = readers_ctx, stop = stop] {
    std::size_t running = added_running.load();
    do {
      if (running >= most_added) return;
    } while (!added_running.compare_exchange_weak(running, running + 1));
    const bool posted = added.Post([&, readers_ctx, stop] {
      if (ReadAndAnswer(readers_ctx, job_ctx, conn, handler, immediate, log, pool, reader_idle,
                        add_reader) == ReaderEnd::kStopped) {
        stop();
      }
      --added_running;
    });
    if (!posted) --added_running;
  };
  ReadAndAnswer(readers_ctx, job_ctx, conn, handler, immediate, log, pool, std::nullopt,
                add_reader);
  stop();
  added.Close();
  log.Debugf("DNS: serveUDP exiting on {}", local);
}

std::shared_ptr<TCPServing> ServeTCP(const base::Context& ctx, platstack::Listener& listener,
                                     QueryHandler handler, logging::Logger log,
                                     base::Duration deadline, std::shared_ptr<HandlerPool> pool) {
  auto server = std::make_shared<TCPServer>(ctx, listener, std::move(handler), std::move(log),
                                            deadline, std::move(pool));
  server->Start();
  return server;
}

}  // namespace cv::component::dns
