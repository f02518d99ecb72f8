// The request and response values that the router, the middleware and the handlers share. The
// session code fills a Request from the wire and writes the Response back; handlers never see
// the connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/ready_signal.h"

namespace cv::api {

// What a route is, for checks that exempt some routes: decided by the matched route, never by
// the text of the path.
enum class RouteKind {
  kNone,    // no route matched
  kPlain,   // an ordinary route
  kHealth,  // the health probe: no access log, no origin or token check
  kSignIn,  // the sign-in routes: no origin check for non-OPTIONS, no token check, no body log
};

// Where a matched handler runs: system routes never block and run on the executor; handlers
// that call the profiles manager or the settings store block and run on the handler pool.
enum class RunsOn { kExecutor, kPool };

// Header names compare without letter case; the first value of a name is the one read.
class Headers {
 public:
  // The first value of name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  // Adds one more value of name.
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // the raw path of target (still percent-encoded)
  std::string query;   // the raw text after "?", without it
  std::string protocol = "HTTP/1.1";
  Headers headers;
  std::string body;
  std::string remote;  // the peer's address text ("@" for a unix socket)
  std::string peer;    // the calling process's uid as a subject text; empty when unknown
  base::Context ctx;   // ends when the peer closes or a write fails

  // Filled by the router on a match.
  std::map<std::string, std::string> vars;  // path variables, percent-decoded
  RouteKind route = RouteKind::kNone;
  RunsOn runs_on = RunsOn::kExecutor;

  // The path variable name, or empty.
  std::string_view Var(const std::string& name) const;
};

// A streamed answer (server-sent events). After the head the session writes what Next yields,
// each time as one flushed chunk, until Next tells the end, the request's context ends or a
// write fails; then it calls Stop, once. Only the session's task calls it; the watcher given to
// Watch may be notified from any thread.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Registers wake with the stream's queues: notified whenever Next may have more.
  virtual void Watch(base::ReadyWatcherPtr wake) = 0;
  // Appends what is ready to out; false once the stream has nothing more to give.
  virtual bool Next(std::string& out) = 0;
  // Appends the unit that keeps an idle stream alive.
  virtual void KeepAlive(std::string& out) = 0;
  // Unregisters the watcher and ends the stream's subscriptions; sent counts the body bytes
  // written.
  virtual void Stop(std::uint64_t sent) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<ResponseStream> stream;  // set: the body streams, and body stays empty
};

}  // namespace cv::api
