// The only file of the package that includes Beast and Asio's sockets.
#include "pkg/api/apiclient/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <future>
#include <variant>

#include "base/errno_text.h"
#include "base/executor.h"
#include "base/io_errors.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace cv::apiclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;
using TcpSocket = tcp::socket;
using TlsStream = ssl::stream<TcpSocket>;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxIdle = 4;
constexpr std::size_t kBodyLimit = 64 << 20;

// A dial failure that keeps its system error number, so a refused connection stays visible.
class DialError final : public base::ErrorPayload {
 public:
  DialError(std::string text, int number) : text_(std::move(text)), number_(number) {}
  std::string Message() const override { return text_; }
  int number() const { return number_; }

 private:
  std::string text_;
  int number_;
};

base::Error NetError(const boost::system::error_code& ec) { return base::Error::New(ec.message()); }

base::Error DialFailure(std::string_view what, const boost::system::error_code& ec) {
  const int number = ec.category() == boost::system::system_category() ? ec.value() : 0;
  const std::string text = number != 0 ? base::ErrnoText(number) : ec.message();
  return base::Error::From(std::make_shared<DialError>(fmt::format("{}: {}", what, text), number));
}

// Go's spelling of a method in transport errors ("Get", "Post").
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

base::Error RequestError(const Request& request, const base::Error& cause) {
  return base::Errorf("{} {}: {}", MethodWord(request.method), base::Quote(request.url), cause);
}

std::string LowerName(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace transport_run {

// Set by the context's callback, read by the coroutine: both on the request's strand, so a stop
// that comes before the wait starts is not lost.
struct StopSignal {
  explicit StopSignal(asio::strand<asio::io_context::executor_type> s)
      : strand(s), timer(s, asio::steady_timer::time_point::max()) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  bool stopped = false;

  void Stop() {
    stopped = true;
    timer.cancel();
  }
  asio::awaitable<void> Wait() {
    if (!stopped) co_await timer.async_wait(kAwait);
  }
};

}  // namespace transport_run

using transport_run::StopSignal;

class Connection {
 public:
  std::variant<std::unique_ptr<UnixSocket>, std::unique_ptr<TcpSocket>, std::unique_ptr<TlsStream>>
      stream;
  beast::flat_buffer buffer;

  void Close() {
    boost::system::error_code ignored;
    std::visit(
        [&](auto& s) {
          auto& lowest = beast::get_lowest_layer(*s);
          lowest.shutdown(asio::socket_base::shutdown_both, ignored);
          lowest.close(ignored);
        },
        stream);
  }
  // A kept-alive connection that the agent closed (or that holds unexpected bytes) is readable.
  bool Stale() {
    int fd =
        std::visit([](auto& s) { return beast::get_lowest_layer(*s).native_handle(); }, stream);
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0 || buffer.size() != 0;
  }
};

struct Transport::Impl {
  DialTarget target;
  std::optional<ssl::context> tls;
  base::Mutex pool_mu;
  std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(pool_mu);

  std::unique_ptr<Connection> TakeIdle() {
    base::MutexLock lock(pool_mu);
    while (!idle.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle.back());
      idle.pop_back();
      if (!conn->Stale()) return conn;
      conn->Close();
    }
    return nullptr;
  }
  void PutIdle(std::unique_ptr<Connection> conn) {
    base::MutexLock lock(pool_mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(std::move(conn));
    } else {
      conn->Close();
    }
  }

  std::string HostHeader() const {
    return target.scheme == "unix" ? std::string("localhost") : target.host_text;
  }

  asio::awaitable<base::Result<std::unique_ptr<Connection>>> Dial() {
    auto executor = co_await asio::this_coro::executor;
    auto conn = std::make_unique<Connection>();
    if (target.scheme == "unix") {
      auto socket = std::make_unique<UnixSocket>(executor);
      auto [ec] = co_await socket->async_connect(
          asio::local::stream_protocol::endpoint(target.path), kAwait);
      if (ec) co_return DialFailure(fmt::format("dial unix {}: connect", target.path), ec);
      conn->stream = std::move(socket);
      co_return conn;
    }
    if (target.scheme != "http" && target.scheme != "https") {
      co_return base::Errorf("invalid control URL: {}", target.url_text);
    }
    const std::size_t colon = target.host_text.rfind(':');
    if (colon == std::string::npos) {
      co_return base::Errorf("dial tcp4 {}: missing port in address", target.host_text);
    }
    const std::string host = target.host_text.substr(0, colon);
    const std::string port = target.host_text.substr(colon + 1);
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] = co_await resolver.async_resolve(tcp::v4(), host, port, kAwait);
    if (resolve_ec) {
      co_return DialFailure(fmt::format("dial tcp4 {}: lookup {}", target.host_text, host),
                            resolve_ec);
    }
    auto socket = std::make_unique<TcpSocket>(executor);
    auto [connect_ec, connected] = co_await asio::async_connect(*socket, results, kAwait);
    if (connect_ec) {
      co_return DialFailure(fmt::format("dial tcp4 {}: connect", target.host_text), connect_ec);
    }
    if (target.scheme == "http") {
      conn->stream = std::move(socket);
      co_return conn;
    }
    auto stream = std::make_unique<TlsStream>(std::move(*socket), *tls);
    SSL* handle = stream->native_handle();
    boost::system::error_code ip_ec;
    asio::ip::make_address_v4(target.host, ip_ec);
    const bool is_ip = !ip_ec;
    if (!is_ip) SSL_set_tlsext_host_name(handle, target.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    if (named != 1) co_return base::Errorf("cannot check host {}", target.host);
    stream->set_verify_mode(ssl::verify_peer);
    auto [handshake_ec] = co_await stream->async_handshake(ssl::stream_base::client, kAwait);
    if (handshake_ec) co_return base::Errorf("tls: {}", handshake_ec.message());
    conn->stream = std::move(stream);
    co_return conn;
  }

  http::request<http::string_body> Build(const Request& request) const {
    http::request<http::string_body> req{http::string_to_verb(request.method), request.target, 11};
    req.set(http::field::host, HostHeader());
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (request.body) {
      req.set(http::field::content_type, "application/json; charset=utf-8");
      req.body() = *request.body;
    }
    req.prepare_payload();
    return req;
  }

  static void FillHead(const http::response_header<>& head, const Request& request,
                       Answer& answer) {
    answer.status = static_cast<int>(head.result_int());
    answer.reason = std::string(head.reason());
    for (const auto& field : head) {
      answer.headers.emplace(LowerName(field.name_string()), std::string(field.value()));
    }
    answer.method = request.method;
    answer.url = request.url;
  }

  // Sends the request on a pooled or new connection.
  asio::awaitable<base::Result<std::unique_ptr<Connection>>> Send(const Request& request) {
    std::unique_ptr<Connection> conn = TakeIdle();
    if (!conn) {
      base::Result<std::unique_ptr<Connection>> dialled = co_await Dial();
      if (!dialled.ok()) co_return dialled.error();
      conn = std::move(*dialled);
    }
    http::request<http::string_body> req = Build(request);
    boost::system::error_code ec;
    co_await std::visit(
        [&](auto& s) -> asio::awaitable<void> {
          auto [write_ec, n] = co_await http::async_write(*s, req, kAwait);
          ec = write_ec;
        },
        conn->stream);
    if (ec) {
      conn->Close();
      co_return NetError(ec);
    }
    co_return conn;
  }

  asio::awaitable<base::Result<Answer>> Exchange(const Request& request) {
    base::Result<std::unique_ptr<Connection>> sent = co_await Send(request);
    if (!sent.ok()) co_return sent.error();
    std::unique_ptr<Connection> conn = std::move(*sent);
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    if (request.method == "HEAD") parser.skip(true);
    boost::system::error_code ec;
    co_await std::visit(
        [&](auto& s) -> asio::awaitable<void> {
          auto [read_ec, n] = co_await http::async_read(*s, conn->buffer, parser, kAwait);
          ec = read_ec;
        },
        conn->stream);
    if (ec) {
      conn->Close();
      co_return NetError(ec);
    }
    Answer answer;
    FillHead(parser.get().base(), request, answer);
    const bool keep = parser.get().keep_alive();
    answer.body = std::move(parser.get().body());
    if (keep) {
      PutIdle(std::move(conn));
    } else {
      conn->Close();
    }
    co_return answer;
  }
};

namespace transport_run {

// The coroutines' result: Asio wants results it can default-construct.
template <class T>
struct Outcome {
  std::optional<T> value;
  base::Error error;
  bool stopped = false;
};

template <class T>
asio::awaitable<Outcome<T>> RunUntilStopped(asio::awaitable<base::Result<T>> work,
                                            std::shared_ptr<StopSignal> stop) {
  std::variant<base::Result<T>, std::monostate> first = co_await (std::move(work) || stop->Wait());
  Outcome<T> out;
  if (first.index() == 1) {
    out.stopped = true;
    co_return out;
  }
  base::Result<T>& result = std::get<0>(first);
  if (result.ok()) {
    out.value = std::move(*result);
  } else {
    out.error = result.error();
  }
  co_return out;
}

// Runs work on a fresh strand until it ends or ctx does.
template <class T, class Work>
base::Result<T> RunBlocking(const base::Context& ctx, Work make_work, bool& stopped) {
  auto strand = asio::make_strand(base::Executor::Get().io());
  auto stop = std::make_shared<StopSignal>(strand);
  base::DoneRegistration registration =
      ctx.OnDone([stop] { asio::post(stop->strand, [stop] { stop->Stop(); }); });
  std::future<Outcome<T>> done =
      asio::co_spawn(strand, RunUntilStopped<T>(make_work(), stop), asio::use_future);
  Outcome<T> out;
  try {
    out = done.get();
  } catch (const std::exception& e) {
    out.error = base::Error::New(e.what());
  }
  registration.Reset();
  stopped = out.stopped;
  if (out.stopped) return ctx.Err();
  if (out.error) return out.error;
  return std::move(*out.value);
}

// A streamed answer's connection and its parser after the head was read.
struct Head {
  std::unique_ptr<Connection> conn;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
};

struct ReadOutcome {
  std::size_t n = 0;
  base::Error error;
};

}  // namespace transport_run

using transport_run::Head;
using transport_run::ReadOutcome;
using transport_run::RunBlocking;

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsConnectionRefused(const base::Error& err) {
  const auto* dial = err.As<DialError>();
  return dial != nullptr && (dial->number() == ECONNREFUSED || dial->number() == ENOENT);
}

std::shared_ptr<Transport> Transport::New(DialTarget target, std::optional<std::string> tls_roots) {
  auto impl = std::make_unique<Impl>();
  impl->target = std::move(target);
  if (impl->target.scheme == "https") {
    impl->tls.emplace(ssl::context::tls_client);
    boost::system::error_code ignored;
    impl->tls->set_default_verify_paths(ignored);
    if (tls_roots) {
      SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION);
      impl->tls->add_certificate_authority(asio::buffer(*tls_roots), ignored);
    }
  }
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() {
  for (auto& conn : impl_->idle) conn->Close();
}

base::Result<Answer> Transport::RoundTrip(const base::Context& ctx, const Request& request,
                                          std::optional<base::Duration> limit) {
  base::Context run = ctx;
  base::CancelFunc cancel = [] {};
  if (limit) std::tie(run, cancel) = base::WithTimeout(ctx, *limit);
  bool stopped = false;
  base::Result<Answer> answer = RunBlocking<Answer>(
      run, [&] { return impl_->Exchange(request); }, stopped);
  cancel();
  if (!answer.ok()) {
    if (stopped && !ctx.Done()) {
      return RequestError(request,
                          base::Errorf("{} (request limit {} exceeded)", base::DeadlineExceeded,
                                       base::FormatDuration(*limit)));
    }
    return RequestError(request, answer.error());
  }
  auto location = answer->headers.find("location");
  if (IsRedirectStatus(answer->status) && location != answer->headers.end() &&
      !location->second.empty()) {
    return base::Errorf("{} {}: auto redirect is disabled", MethodWord(request.method),
                        base::Quote(location->second));
  }
  return answer;
}

// The streamed body: the connection, its parser and a strand that serialises reads and Close.
struct StreamBody::Impl {
  Impl(std::unique_ptr<Connection> c, asio::strand<asio::io_context::executor_type> s)
      : conn(std::move(c)), strand(s) {}
  std::unique_ptr<Connection> conn;
  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  bool closed = false;
  base::DoneRegistration on_done;

  void CloseOnStrand() {
    if (closed) return;
    closed = true;
    conn->Close();
  }

  asio::awaitable<ReadOutcome> ReadSome(std::span<char> buffer) {
    http::response_parser<http::buffer_body>& p = *parser;
    while (true) {
      if (closed) co_return ReadOutcome{0, base::ErrNetClosed};
      if (p.is_done() || buffer.empty()) co_return ReadOutcome{};
      p.get().body().data = buffer.data();
      p.get().body().size = buffer.size();
      boost::system::error_code ec;
      co_await std::visit(
          [&](auto& s) -> asio::awaitable<void> {
            auto [read_ec, n] = co_await http::async_read_some(*s, conn->buffer, p, kAwait);
            ec = read_ec;
          },
          conn->stream);
      const std::size_t got = buffer.size() - p.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (got > 0) co_return ReadOutcome{got, {}};
      if (ec == http::error::end_of_stream || (ec == asio::error::eof && p.is_done())) {
        co_return ReadOutcome{};
      }
      if (closed) co_return ReadOutcome{0, base::ErrNetClosed};
      if (ec) co_return ReadOutcome{0, NetError(ec)};
    }
  }
};

StreamBody::StreamBody(std::unique_ptr<Connection> conn, const base::Context& ctx)
    : impl_(
          std::make_unique<Impl>(std::move(conn), asio::make_strand(base::Executor::Get().io()))) {
  (void)ctx;
}

StreamBody::~StreamBody() {
  impl_->on_done.Reset();
  impl_->conn->Close();
}

asio::awaitable<base::Result<std::size_t>> StreamBody::AsyncRead(std::span<char> buffer) {
  auto self = shared_from_this();
  ReadOutcome out =
      co_await asio::co_spawn(impl_->strand, impl_->ReadSome(buffer), asio::use_awaitable);
  if (out.error) co_return out.error;
  co_return out.n;
}

base::Result<std::size_t> StreamBody::Read(std::span<char> buffer) {
  auto self = shared_from_this();
  std::future<ReadOutcome> done =
      asio::co_spawn(impl_->strand, impl_->ReadSome(buffer), asio::use_future);
  try {
    ReadOutcome out = done.get();
    if (out.error) return out.error;
    return out.n;
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

void StreamBody::Close() {
  std::weak_ptr<StreamBody> weak = weak_from_this();
  asio::post(impl_->strand, [weak] {
    if (auto self = weak.lock()) self->impl_->CloseOnStrand();
  });
}

base::Result<Transport::Opened> Transport::OpenStream(const base::Context& ctx,
                                                      const Request& request) {
  // The head is read on the connection's future strand; its body keeps reading there.
  auto strand = asio::make_strand(base::Executor::Get().io());
  auto read_head = [this, &request]() -> asio::awaitable<base::Result<Head>> {
    base::Result<std::unique_ptr<Connection>> sent = co_await impl_->Send(request);
    if (!sent.ok()) co_return sent.error();
    Head head{std::move(*sent), std::make_unique<http::response_parser<http::buffer_body>>()};
    head.parser->body_limit(boost::none);
    boost::system::error_code ec;
    co_await std::visit(
        [&](auto& s) -> asio::awaitable<void> {
          auto [read_ec, n] =
              co_await http::async_read_header(*s, head.conn->buffer, *head.parser, kAwait);
          ec = read_ec;
        },
        head.conn->stream);
    if (ec) {
      head.conn->Close();
      co_return NetError(ec);
    }
    co_return head;
  };
  bool stopped = false;
  base::Result<Head> head = RunBlocking<Head>(ctx, read_head, stopped);
  if (!head.ok()) return RequestError(request, head.error());
  Opened opened;
  Impl::FillHead(head->parser->get().base(), request, opened.head);
  auto body = std::make_shared<StreamBody>(std::move(head->conn), ctx);
  body->impl().parser = std::move(head->parser);
  std::weak_ptr<StreamBody> weak = body;
  body->impl().on_done = ctx.OnDone([weak] {
    if (auto self = weak.lock()) self->Close();
  });
  opened.body = std::move(body);
  return opened;
}

}  // namespace cv::apiclient
