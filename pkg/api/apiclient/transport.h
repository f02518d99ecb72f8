// Transport: the client's one HTTP/1.1 transport to its endpoint. Every connection goes to the
// endpoint whatever the request names: a unix socket, IPv4 TCP or TLS over IPv4 TCP (minimum
// TLS 1.2, the platform's roots plus the local authority, host name checked). Kept-alive
// connections wait in a small pool; no proxy, no redirect, no retry. Requests run as coroutines
// on the process executor; the blocking calls end when their context ends. Safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace cv::apiclient {

// Where connections go.
struct DialTarget {
  std::string scheme;     // "unix", "http", "https"; any other fails each dial
  std::string host_text;  // host and port as written
  std::string host;       // without the port: the TLS server name
  std::string path;       // the socket file of a unix endpoint
  std::string url_text;   // for "invalid control URL: %s"
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;     // the full URL, for answers and errors
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // JSON text
};

struct Answer {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string method;  // of the request answered
  std::string url;
};

// The statuses that would be followed as redirects when they carry a Location.
bool IsRedirectStatus(int status);

// Whether err is or wraps a refused connection or a missing socket file.
bool IsConnectionRefused(const base::Error& err);

class Connection;

// The body of a streamed answer. Read and Close may be called from any thread.
class StreamBody : public std::enable_shared_from_this<StreamBody> {
 public:
  StreamBody(std::unique_ptr<Connection> conn, const base::Context& ctx);
  ~StreamBody();
  // Up to buffer.size() bytes; 0 at the end; blocks.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // The same for a coroutine; runs on the body's own strand.
  boost::asio::awaitable<base::Result<std::size_t>> AsyncRead(std::span<char> buffer);
  void Close();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Transport {
 public:
  // tls_roots: PEM certificates trusted besides the platform's; TLS settings apply only with
  // them (min_tls12 then).
  static std::shared_ptr<Transport> New(DialTarget target, std::optional<std::string> tls_roots);
  ~Transport();

  // One request and its whole answer within limit (none: only ctx ends it). The error is the
  // transport's: dial, TLS, I/O, a redirect, the limit or ctx.
  base::Result<Answer> RoundTrip(const base::Context& ctx, const Request& request,
                                 std::optional<base::Duration> limit);
  // One request whose answer's head is read and whose body stays open until the agent ends it,
  // ctx ends or the body is closed.
  struct Opened {
    Answer head;  // without body
    std::shared_ptr<StreamBody> body;
  };
  base::Result<Opened> OpenStream(const base::Context& ctx, const Request& request);

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::apiclient
