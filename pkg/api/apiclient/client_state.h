// The state one client shares with its calls, stream readers and sign-in: the endpoint, the
// transport, the request limits and the token pair. Private to the package.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/api/apiclient/answers.h"
#include "pkg/api/apiclient/transport.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::apiclient {

// Which request client a call runs on.
enum class Limit { kDefault, kSupport, kLifecycle, kNone };

// One request of a route method, before the common headers.
struct Call {
  Call(std::string m, std::string p, std::optional<base::Json> b = std::nullopt,
       Limit l = Limit::kDefault)
      : method(std::move(m)), path(std::move(p)), body(std::move(b)), limit(l) {}

  std::string method;
  std::string path;  // escaped, under the request base URL, query included
  std::optional<base::Json> body;
  Limit limit = Limit::kDefault;
  bool with_token = true;
  std::vector<std::pair<std::string, std::string>> headers;  // set after the common ones
};

// A prepared and sent call: the preparation's error (nothing was sent), else the transport's
// answer or error.
struct Sent {
  base::Error prepare_error;
  base::Result<Answer> outcome = Answer{};
};

// A refresh in flight: the first caller that finds the token due runs it, later ones wait for
// its end (the channel closes) and share its result.
struct RefreshFlight {
  base::ChanPtr<bool> done = base::MakeChan<bool>(1);
  base::Result<std::string> token = base::Error::New("refresh not finished");
};

struct ClientState {
  std::string socket_url;  // the candidate text that passed the probe
  std::string scheme;      // "unix", "http", "https" or another (fails at dial)
  std::string host_text;   // host and port as written
  std::string req_url;     // the request base URL
  std::shared_ptr<Transport> transport;
  std::shared_ptr<base::TimeSource> clock;

  base::Mutex token_mu;  // tokenMu: over the fields below, never held across a request
  std::string access_token GUARDED_BY(token_mu);
  std::string refresh_token GUARDED_BY(token_mu);
  base::Time access_expiry GUARDED_BY(token_mu);  // zero: unknown
  std::shared_ptr<RefreshFlight> refresh GUARDED_BY(token_mu);

  // "https://" + host for an https endpoint, else empty.
  std::string Origin() const;
  // The common headers (and the token when asked), then the call's own; an error when the token
  // could not be refreshed.
  base::Result<Request> Prepare(const base::Context& ctx, const Call& call);
  Sent Send(const base::Context& ctx, const Call& call);
  // The decoded data of a call (raw: a transport failure comes back as the transport gave it).
  template <class T>
  base::Result<std::pair<T, runshared::Page>> CallPaged(const base::Context& ctx, const Call& call,
                                                        bool raw = false);
  template <class T>
  base::Result<T> CallData(const base::Context& ctx, const Call& call, bool raw = false);
  base::Error CallStatus(const base::Context& ctx, const Call& call, bool raw = false);

  base::Result<std::string> EnsureAccessToken(const base::Context& ctx);
  // Stores a token answer; the caller holds token_mu.
  void ApplyTokenResponseLocked(const std::string& access, std::int64_t expires_in,
                                const std::string& refresh) REQUIRES(token_mu);
};

template <class T>
base::Result<std::pair<T, runshared::Page>> ClientState::CallPaged(const base::Context& ctx,
                                                                   const Call& call, bool raw) {
  Sent sent = Send(ctx, call);
  if (sent.prepare_error) return sent.prepare_error;
  if (raw && !sent.outcome.ok()) return sent.outcome.error();
  return ExtractDataAndPage<T>(socket_url, sent.outcome);
}

template <class T>
base::Result<T> ClientState::CallData(const base::Context& ctx, const Call& call, bool raw) {
  base::Result<std::pair<T, runshared::Page>> paged = CallPaged<T>(ctx, call, raw);
  if (!paged.ok()) return paged.error();
  return std::move(paged->first);
}

}  // namespace cv::apiclient
