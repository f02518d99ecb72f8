#include "pkg/api/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/errno_text.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "base/strings.h"
#include "pkg/api/connection_shares.h"
#include "pkg/api/envelopes.h"
#include "pkg/api/http_read.h"
#include "pkg/api/peer_identity.h"
#include "pkg/api/server.h"

namespace cv::api {
// Named, not anonymous: coroutine frames of templates in an anonymous namespace trip g++ 12.
namespace listener_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// How a running session is told to end: stop runs on the session's strand and is cleared there
// when the session ends, so a late call finds nothing to do.
struct SessionStop {
  asio::any_io_executor strand;
  std::function<void()> stop;
};

// The sessions that run. Close ends them and waits until none is left; a session that comes
// after Close ends at once, before it reads a request.
class SessionSet {
 public:
  // False once closed.
  bool Add(const std::shared_ptr<SessionStop>& session) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    running_.push_back(session);
    return true;
  }

  void Remove(const std::shared_ptr<SessionStop>& session) {
    base::MutexLock lock(mu_);
    std::erase(running_, session);
    if (running_.empty()) ended_.NotifyAll();
  }

  void Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (const std::shared_ptr<SessionStop>& session : running_) {
      asio::post(session->strand, [session] {
        if (session->stop) session->stop();
      });
    }
    ended_.Wait(lock, [this]() REQUIRES(mu_) { return running_.empty(); });
  }

 private:
  base::Mutex mu_;
  base::CondVar ended_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<SessionStop>> running_ GUARDED_BY(mu_);
};

// The most a request's head, or the trailer of its chunked body, may take.
constexpr std::size_t kHeadLimit = 8 * 1024;

// What every session of one listener shares. Held by shared_ptr: a session that starts after
// Close still finds it; only sessions that Close waits for use the router.
struct Shared {
  ListenerConfig config;
  base::OnDemandPool pool;  // the handlers that run off the executor
  ConnectionShares shares;
  std::string busy_answer;  // the whole 503 answer of a refused connection
  std::optional<asio::ssl::context> tls;
  std::vector<std::string> origins;  // single-user TCP: the Origin values a request may carry
  SessionSet sessions;

  explicit Shared(ListenerConfig c)
      : config(std::move(c)),
        pool("api-handler", config.limits.handler_threads),
        shares(config.limits.max_connections, config.limits.max_connections_per_caller) {}
};

// A session's place in the set for as long as it runs.
class SessionEntry {
 public:
  SessionEntry(Shared& shared, asio::any_io_executor strand, std::function<void()> stop)
      : shared_(shared),
        stop_(std::make_shared<SessionStop>(SessionStop{std::move(strand), std::move(stop)})),
        added_(shared_.sessions.Add(stop_)) {}
  ~SessionEntry() {
    stop_->stop = nullptr;
    if (added_) shared_.sessions.Remove(stop_);
  }
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;

  // False when the listener was closed first.
  bool added() const { return added_; }

 private:
  Shared& shared_;
  const std::shared_ptr<SessionStop> stop_;
  const bool added_;
};

// The place a connection took of its caller's share, given back when the connection ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<Shared> shared, std::string caller)
      : shared_(std::move(shared)), caller_(std::move(caller)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (shared_) shared_->shares.Give(caller_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string caller_;
};

// An absolute-form target (http://host/path), which servers must take as well as the origin
// form: its path and query are routed, and its authority stands in for the "Host" header.
void TakeAbsoluteForm(Request& req) {
  if (req.target.starts_with('/')) return;
  auto uri = boost::urls::parse_absolute_uri(req.target);
  if (!uri || !uri->has_authority()) return;
  const std::string scheme = base::ToLower(uri->scheme());
  if (scheme != "http" && scheme != "https") return;
  req.path = uri->encoded_path();
  if (req.path.empty()) req.path = "/";
  req.query = uri->has_query() ? std::string(uri->encoded_query()) : std::string();
  req.headers.Set("Host", std::string(uri->encoded_host_and_port()));
}

Request FromBeast(const http::request<http::string_body>& in, std::string remote) {
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  std::size_t question = req.target.find('?');
  req.path = req.target.substr(0, question);
  if (question != std::string::npos) req.query = req.target.substr(question + 1);
  req.protocol = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : in) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  TakeAbsoluteForm(req);
  req.body = in.body();
  req.remote = std::move(remote);
  return req;
}

// The answer to a HEAD request is the head of the GET answer: its length, and no body.
http::response<http::string_body> ToBeast(Response& res, unsigned version, bool keep_alive,
                                          bool head = false) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [name, value] : res.headers.entries()) out.insert(name, value);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head) out.body().clear();
  return out;
}

// The checks of a TCP request before routing: the Host, and in single-user mode the Origin.
bool PassesTCPChecks(const Shared& shared, const Request& req, Response& res) {
  if (!IsAllowedHost(shared.config.endpoint, req.headers.Get("Host"))) {
    WriteError(res, 403, "invalid_host", "host not allowed");
    return false;
  }
  std::string_view origin = req.headers.Get("Origin");
  if (shared.config.check_origin && !origin.empty() && !IsAllowedOrigin(shared.origins, origin)) {
    WriteError(res, 403, "invalid_origin", "origin not allowed");
    return false;
  }
  return true;
}

template <class Socket>
bool PeerClosed(Socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Ends ctx when the peer closes while a handler runs; stops once data arrives (a pipelined
// request) or the handler is done (the wait is cancelled).
template <class Socket>
awaitable<void> WatchPeer(Socket& socket, base::CancelFunc cancel,
                          std::shared_ptr<std::atomic<bool>> done) {
  beast::error_code ec;
  co_await socket.async_wait(Socket::wait_read, asio::redirect_error(use_awaitable, ec));
  if (done->load() || ec) co_return;
  if (PeerClosed(socket)) cancel();
}

// The wake of one stream's coroutine. Notify (any thread, also under a queue's lock) only posts
// to the session's strand; notices that come before the coroutine resumes fold into one.
class StreamWake final : public base::ReadyWatcher,
                         public std::enable_shared_from_this<StreamWake> {
 public:
  explicit StreamWake(asio::any_io_executor executor)
      : executor_(std::move(executor)), timer_(executor_) {}

  void Notify() override {
    asio::post(executor_, [weak = weak_from_this()] {
      if (std::shared_ptr<StreamWake> self = weak.lock()) {
        self->notified_ = true;
        self->timer_.cancel();
      }
    });
  }

  // On the strand: true once notified since the previous wait, false when deadline came first.
  awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    if (!notified_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(asio::as_tuple(use_awaitable));
      if (!notified_) co_return false;
    }
    notified_ = false;
    co_return true;
  }

 private:
  const asio::any_io_executor executor_;
  asio::steady_timer timer_;
  bool notified_ = false;  // on the strand
};

template <class Stream>
class Session {
 public:
  Session(std::shared_ptr<Shared> shared, Stream stream, std::string remote, bool tcp,
          std::string peer)
      : shared_(std::move(shared)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        tcp_(tcp),
        peer_(std::move(peer)) {}

  awaitable<void> Run() {
    SessionEntry entry(*shared_, co_await asio::this_coro::executor, [this] { Stop(); });
    if (!entry.added()) co_return;
    const ServerLimits& limits = shared_->config.limits;
    if constexpr (kTLS) {
      Lowest().expires_after(limits.tls_handshake_timeout);
      beast::error_code ec;
      co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    bool first = true;
    while (true) {
      if (stopped_) break;
      if (!first && buffer_.size() == 0 && !co_await WaitForRequest(limits.idle_timeout)) break;
      first = false;
      if (!co_await ServeOne()) break;
    }
    Shutdown();
  }

 private:
  static constexpr bool kTLS =
      !std::is_same_v<Stream, beast::tcp_stream> &&
      !std::is_same_v<Stream, beast::basic_stream<asio::local::stream_protocol>>;

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  // On the strand, when the listener closes: ends the request that runs (a handler's context, a
  // stream) and every read and write of the connection.
  void Stop() {
    stopped_ = true;
    if (cancel_request_) cancel_request_();
    Lowest().close();
  }

  // Waits for the next request's first byte within the idle time.
  awaitable<bool> WaitForRequest(std::chrono::steady_clock::duration idle) {
    asio::steady_timer timer(co_await asio::this_coro::executor, idle);
    beast::error_code wait_ec, timer_ec;
    auto result =
        co_await (Lowest().socket().async_wait(Lowest().socket().wait_read,
                                               asio::redirect_error(use_awaitable, wait_ec)) ||
                  timer.async_wait(asio::redirect_error(use_awaitable, timer_ec)));
    co_return result.index() == 0 && !wait_ec;
  }

  // One request and its answer; false when the connection ends.
  awaitable<bool> ServeOne() {
    const ServerLimits& limits = shared_->config.limits;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(limits.body_limit);
    Lowest().expires_after(limits.header_timeout);
    beast::error_code ec = co_await ReadHead(stream_, buffer_, parser);
    if (!ec && !parser.is_done() && ExpectsContinue(parser.get())) {
      Lowest().expires_after(limits.write_timeout);
      ec = co_await WriteContinue(stream_);
    }
    if (!ec) {
      Lowest().expires_after(limits.idle_timeout);
      ec = co_await ReadMessage(stream_, buffer_, parser);
    }
    // A declared length over the limit fails already with the head; a head or trailer over its
    // limit fills the buffer.
    if (ec == http::error::body_limit || ec == http::error::header_limit ||
        ec == http::error::buffer_overflow) {
      Response res;
      if (ec == http::error::body_limit) {
        WriteError(res, 413, "request_too_large", "request body too large");
      } else {
        WriteError(res, 431, "request_too_large", "request header fields too large");
      }
      co_await Write(ToBeast(res, parser.get().version(), false));
      co_return false;
    }
    if (ec) co_return false;
    Lowest().expires_never();

    const http::request<http::string_body>& in = parser.get();
    Request req = FromBeast(in, remote_);
    req.peer = peer_;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    req.ctx = ctx;
    cancel_request_ = cancel;
    Response res;
    if (!tcp_ || PassesTCPChecks(*shared_, req, res)) {
      Handler chain = shared_->config.root->Resolve(req);
      if (req.runs_on == RunsOn::kPool) {
        co_await RunOnPool(chain, req, res, cancel);
      } else {
        chain(req, res);
      }
    }
    if (res.stream) {
      co_await ServeStream(in.version(), res, ctx, cancel);
      EndRequest();
      co_return false;  // the connection ends with its stream
    }
    const bool keep_alive = in.keep_alive() && !ctx.Done();
    EndRequest();
    const bool head = in.method() == http::verb::head;
    if (!co_await Write(ToBeast(res, in.version(), keep_alive, head))) co_return false;
    co_return keep_alive;
  }

  void EndRequest() { std::exchange(cancel_request_, nullptr)(); }

  awaitable<void> RunOnPool(const Handler& chain, Request& req, Response& res,
                            base::CancelFunc cancel) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, WatchPeer(Lowest().socket(), cancel, done), asio::detached);
    std::exception_ptr failure;
    // The listener closes its pool only once its sessions have ended, so the job always runs.
    (void)co_await base::AsyncRunOnPool(
        shared_->pool,
        [&] {
          try {
            chain(req, res);
          } catch (...) {
            failure = std::current_exception();
          }
        },
        use_awaitable);
    done->store(true);
    beast::error_code ignored;
    Lowest().socket().cancel(ignored);
    if (failure) std::rethrow_exception(failure);
  }

  // Writes the head, then the stream's units as flushed chunks (a plain body for HTTP/1.0) until
  // the stream ends, the peer leaves or a write fails; idle streams get a keep-alive unit. The
  // stream is stopped also when it or a write throws, so that its subscriptions end.
  awaitable<void> ServeStream(unsigned version, Response& res, const base::Context& ctx,
                              base::CancelFunc cancel) {
    std::shared_ptr<ResponseStream> stream = std::move(res.stream);
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<StreamWake>(executor);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t sent = 0;
    std::exception_ptr failure;
    try {
      stream->Watch(wake);
      base::DoneRegistration peer_left = ctx.OnDone([wake] { wake->Notify(); });
      asio::co_spawn(executor, WatchPeer(Lowest().socket(), cancel, done), asio::detached);
      co_await WriteStream(version, res, *stream, *wake, ctx, sent);
    } catch (...) {
      failure = std::current_exception();
    }
    done->store(true);
    beast::error_code ignored;
    Lowest().socket().cancel(ignored);
    stream->Stop(sent);
    if (failure) std::rethrow_exception(failure);
  }

  // ServeStream's writes; sent counts the body bytes written.
  awaitable<void> WriteStream(unsigned version, const Response& res, ResponseStream& stream,
                              StreamWake& wake, const base::Context& ctx, std::uint64_t& sent) {
    const ServerLimits& limits = shared_->config.limits;
    const bool chunked = version == 11;
    http::response<http::empty_body> head;
    head.version(version);
    head.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers.entries()) head.insert(name, value);
    if (chunked) head.chunked(true);
    http::response_serializer<http::empty_body> serializer(head);
    beast::error_code ec;
    Lowest().expires_after(limits.write_timeout);
    co_await http::async_write_header(stream_, serializer, asio::redirect_error(use_awaitable, ec));
    bool ok = !ec;
    auto keep_alive_at = std::chrono::steady_clock::now() + limits.stream_keep_alive;
    std::string out;
    while (ok) {
      out.clear();
      const bool more = stream.Next(out);
      if (!out.empty()) {
        ok = co_await WriteUnits(out, chunked);
        if (ok) sent += out.size();
      }
      if (!ok || !more || ctx.Done()) break;
      if (!co_await wake.WaitUntil(keep_alive_at)) {
        out.clear();
        stream.KeepAlive(out);
        ok = co_await WriteUnits(out, chunked);
        if (ok) sent += out.size();
        keep_alive_at = std::chrono::steady_clock::now() + limits.stream_keep_alive;
      }
    }
    if (ok && chunked) {
      Lowest().expires_after(limits.write_timeout);
      co_await asio::async_write(stream_, http::make_chunk_last(),
                                 asio::redirect_error(use_awaitable, ec));
    }
    Lowest().expires_never();
  }

  // One flushed piece of a stream; a write stalled past the write limit fails and closes the
  // connection.
  awaitable<bool> WriteUnits(const std::string& units, bool chunked) {
    beast::error_code ec;
    Lowest().expires_after(shared_->config.limits.write_timeout);
    if (chunked) {
      co_await asio::async_write(stream_, http::make_chunk(asio::buffer(units)),
                                 asio::redirect_error(use_awaitable, ec));
    } else {
      co_await asio::async_write(stream_, asio::buffer(units),
                                 asio::redirect_error(use_awaitable, ec));
    }
    co_return !ec;
  }

  template <class Message>
  awaitable<bool> Write(Message message) {
    beast::error_code ec;
    Lowest().expires_after(shared_->config.limits.write_timeout);
    co_await http::async_write(stream_, message, asio::redirect_error(use_awaitable, ec));
    Lowest().expires_never();
    co_return !ec;
  }

  void Shutdown() {
    beast::error_code ignored;
    if constexpr (kTLS) {
      Lowest().socket().shutdown(asio::socket_base::shutdown_send, ignored);
    } else {
      stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    }
  }

  std::shared_ptr<Shared> shared_;
  Stream stream_;
  std::string remote_;
  bool tcp_;
  std::string peer_;  // the uid told by the kernel; empty when unknown or not asked
  beast::flat_buffer buffer_{kHeadLimit};
  base::CancelFunc cancel_request_;  // the running request's; empty between requests
  bool stopped_ = false;             // the listener closed
};

// A failure that escapes the session (a handler, a stream, the parser or a write that throws)
// ends only its own connection; the slot goes back with the session.
template <class Stream>
awaitable<void> RunSession(std::shared_ptr<Shared> shared, Stream stream, std::string remote,
                           bool tcp, std::string peer, [[maybe_unused]] ConnectionSlot slot) {
  Session<Stream> session(shared, std::move(stream), std::move(remote), tcp, std::move(peer));
  try {
    co_await session.Run();
  } catch (const std::exception& e) {
    shared->config.log.Errorf("request failed: {}", e.what());
  } catch (...) {
    shared->config.log.Error("request failed: unknown exception");
  }
}

// Who is at the other end, for the shares of the connection bound: the uid the kernel tells
// for a unix socket or a loopback peer, else the peer's address. subject is the uid alone, empty
// when unknown.
struct Caller {
  std::string key;
  std::string subject;
};

template <class Socket>
Caller Identify(Socket& socket) {
  const int fd = socket.native_handle();
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    if (base::Result<std::string> uid = LoopbackPeerSubject(fd); uid.ok()) {
      return {"uid " + *uid, *uid};
    }
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return {"address " + (ec ? std::string() : peer.address().to_string()), ""};
  } else {
    base::Result<std::string> uid = UnixPeerSubject(fd);
    return uid.ok() ? Caller{"uid " + *uid, *uid} : Caller{"unix", ""};
  }
}

// Refuses a connection on the accept loop itself: no session, no slot, no waiting. Over plain
// HTTP the 503 goes out when the socket takes it at once; a TLS client sees the close alone.
template <class Socket>
void Refuse(const Shared& shared, Socket& socket) {
  const int fd = socket.native_handle();
  if (!shared.tls) {
    (void)::send(fd, shared.busy_answer.data(), shared.busy_answer.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::shutdown(fd, SHUT_WR);
  // Closing with unread bytes resets the connection, which may drop the answer on its way: take
  // in what the client sent so far.
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  beast::error_code ignored;
  socket.close(ignored);
}

template <class Protocol>
class AcceptLoop final : public Listener,
                         public std::enable_shared_from_this<AcceptLoop<Protocol>> {
 public:
  AcceptLoop(std::shared_ptr<Shared> shared, typename Protocol::acceptor acceptor)
      : shared_(std::move(shared)), acceptor_(std::move(acceptor)) {}

  void Start() override {
    asio::co_spawn(acceptor_.get_executor(), Loop(this->shared_from_this()), asio::detached);
  }

  void Close() override {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [this, &closed] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    shared_->sessions.Close();
    shared_->pool.Close();
  }

  std::uint16_t Port() const override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      beast::error_code ec;
      return acceptor_.local_endpoint(ec).port();
    } else {
      return 0;
    }
  }

 private:
  static constexpr bool kTCP = std::is_same_v<Protocol, asio::ip::tcp>;

  static awaitable<void> Loop(std::shared_ptr<AcceptLoop> self) {
    Shared& shared = *self->shared_;
    shared.config.log.Infof("Control channel available on {}", shared.config.endpoint.text);
    while (true) {
      auto strand = asio::make_strand(base::Executor::Get().io());
      beast::error_code ec;
      typename Protocol::socket socket(strand);
      co_await self->acceptor_.async_accept(socket, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: keep serving the connections that exist.
        shared.config.log.Errorf("accept failed: {}", ec.message());
        continue;
      }
      if (shared.shares.Full()) {
        Refuse(shared, socket);
        continue;
      }
      Caller caller = Identify(socket);
      if (!shared.shares.Take(caller.key)) {
        Refuse(shared, socket);
        continue;
      }
      ConnectionSlot slot(self->shared_, std::move(caller.key));
      std::string remote = "@";
      if constexpr (kTCP) {
        beast::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        remote = peer_ec ? "" : fmt::format("{}:{}", peer.address().to_string(), peer.port());
      }
      std::string peer = shared.config.identify_peers ? std::move(caller.subject) : std::string();
      Spawn(self->shared_, std::move(socket), std::move(remote), std::move(peer), std::move(slot),
            strand);
    }
    shared.config.log.Info("Control channel closed");
  }

  template <class Socket, class Strand>
  static void Spawn(const std::shared_ptr<Shared>& shared, Socket socket, std::string remote,
                    std::string peer, ConnectionSlot slot, Strand strand) {
    if constexpr (kTCP) {
      beast::tcp_stream stream(std::move(socket));
      if (shared->tls) {
        beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *shared->tls);
        asio::co_spawn(strand,
                       RunSession(shared, std::move(tls), std::move(remote), true, std::move(peer),
                                  std::move(slot)),
                       asio::detached);
      } else {
        asio::co_spawn(strand,
                       RunSession(shared, std::move(stream), std::move(remote), true,
                                  std::move(peer), std::move(slot)),
                       asio::detached);
      }
    } else {
      beast::basic_stream<asio::local::stream_protocol> stream(std::move(socket));
      asio::co_spawn(strand,
                     RunSession(shared, std::move(stream), std::move(remote), false,
                                std::move(peer), std::move(slot)),
                     asio::detached);
    }
  }

  std::shared_ptr<Shared> shared_;
  typename Protocol::acceptor acceptor_;
};

template <class Protocol>
base::Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<Shared> shared,
                                               typename Protocol::endpoint at) {
  // On a strand of its own: Close posts the acceptor's close beside the accept loop.
  typename Protocol::acceptor acceptor(asio::make_strand(base::Executor::Get().io()));
  beast::error_code ec;
  acceptor.open(at.protocol(), ec);
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen on {}: {}", shared->config.endpoint.text, ec.message());
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    // Port 0 picks one: the endpoint's own origin names the port listened on.
    Endpoint& endpoint = shared->config.endpoint;
    endpoint.port = std::to_string(acceptor.local_endpoint(ec).port());
    endpoint.host_text = endpoint.host + ":" + endpoint.port;
    shared->origins = SingleUserOrigins(endpoint);
  }
  return std::shared_ptr<Listener>(
      std::make_shared<AcceptLoop<Protocol>>(std::move(shared), std::move(acceptor)));
}

// The bytes of the answer to a connection past the bound.
std::string BusyAnswer() {
  Response res;
  WriteError(res, 503, "service_unavailable", "too many connections");
  std::ostringstream out;
  out << ToBeast(res, 11, false);
  return std::move(out).str();
}

// Removes a stale socket file; any other kind of file at the path is left and refused.
base::Error ClearSocketPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("socket path {}: {}", path, base::ErrnoText(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Errorf("socket path {} holds a file that is not a socket", path);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove stale socket {}: {}", path, base::ErrnoText(errno));
  }
  return {};
}

base::Error SetUpTLS(Shared& shared) {
  try {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.use_certificate_chain_file(shared.config.tls_cert);
    tls.use_private_key_file(shared.config.tls_key, asio::ssl::context::pem);
    shared.tls.emplace(std::move(tls));
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return {};
}

}  // namespace listener_detail

base::Result<std::shared_ptr<Listener>> Listener::Open(ListenerConfig config) {
  using namespace listener_detail;
  auto shared = std::make_shared<Shared>(std::move(config));
  shared->busy_answer = BusyAnswer();
  const Endpoint& endpoint = shared->config.endpoint;
  if (endpoint.scheme == "unix") {
    CV_RETURN_IF_ERROR(ClearSocketPath(endpoint.path));
    return Listen<asio::local::stream_protocol>(
        shared, asio::local::stream_protocol::endpoint(endpoint.path));
  }
  beast::error_code ec;
  std::string host = endpoint.host == "localhost" ? "127.0.0.1" : endpoint.host;
  auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return base::Errorf("listen on {}: host must be an IPv4 address", endpoint.text);
  int port = 0;
  if (!endpoint.port.empty()) {
    auto [end, parse_ec] =
        std::from_chars(endpoint.port.data(), endpoint.port.data() + endpoint.port.size(), port);
    if (parse_ec != std::errc() || end != endpoint.port.data() + endpoint.port.size() ||
        port > 65535) {
      return base::Errorf("listen on {}: invalid port", endpoint.text);
    }
  }
  if (!shared->config.tls_cert.empty()) {
    if (base::Error err = SetUpTLS(*shared)) {
      return base::Errorf("TLS setup failed for {}: {}", endpoint.host_text, err);
    }
  }
  return Listen<asio::ip::tcp>(shared,
                               asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port)));
}

}  // namespace cv::api
