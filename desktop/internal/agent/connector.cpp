#include "desktop/internal/agent/connector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/api/apiclient/local_trust.h"
#include "pkg/api/apiclient/transport.h"
#include "pkg/api/envelopes.h"
#include "pkg/api/signin.h"
#include "pkg/config/candidates.h"
#include "pkg/utils/random.h"

namespace cv::agent {
namespace {

constexpr int kPasses = 5;
constexpr auto kPassWait = std::chrono::seconds(1);
constexpr std::size_t kErrorBodyLimit = 2048;
constexpr std::size_t kLocalBootCodes = 16;
// The page's session with a single-user agent, which checks no token: a day, renewed by the
// window's next sign-in.
constexpr std::int64_t kLocalTokenSeconds = 24 * 60 * 60;

// The origin a candidate's requests name: a unix socket has no host of its own.
std::optional<std::string> OriginOf(const boost::urls::url_view& url) {
  const std::string scheme(url.scheme());
  if (scheme == "unix") {
    if (url.path().empty()) return std::nullopt;
    return std::string("http://localhost");
  }
  if ((scheme != "http" && scheme != "https") || url.encoded_host().empty()) return std::nullopt;
  return scheme + "://" + std::string(url.encoded_host_and_port());
}

std::shared_ptr<apiclient::Transport> TransportFor(const boost::urls::url_view& url,
                                                   const std::string& config_dir) {
  const std::string scheme(url.scheme());
  std::string host_text(url.encoded_host_and_port());
  // The agent's default port when the candidate names none.
  if (scheme != "unix" && !url.has_port()) host_text += scheme == "https" ? ":443" : ":80";
  apiclient::DialTarget target{scheme, host_text, std::string(url.host()),
                               scheme == "unix" ? std::string(url.path()) : std::string(),
                               std::string(url.buffer())};
  std::optional<std::string> roots;
  if (scheme == "https") roots = apiclient::LoadLocalCA(config_dir);
  return apiclient::Transport::New(std::move(target), std::move(roots));
}

// The text of an answer that is no success: the error envelope's, else the body's, else the
// status line's.
base::Error AnswerError(const apiclient::Answer& answer) {
  base::Result<base::Json> doc = base::Parse(answer.body);
  if (doc.ok() && doc->is_object()) {
    base::Result<api::ErrorEnvelope> envelope = base::Decode<api::ErrorEnvelope>(*doc);
    if (envelope.ok() && !envelope->message.empty()) {
      if (!envelope->code.empty()) {
        return base::Errorf("{}: {}", envelope->code, envelope->message);
      }
      return base::Error::New(envelope->message);
    }
  }
  const std::string_view body =
      base::TrimSpace(std::string_view(answer.body).substr(0, kErrorBodyLimit));
  if (!body.empty()) return base::Error::New(std::string(body));
  if (answer.status != 0) {
    return base::Error::New(fmt::format("{} {}", answer.status, answer.reason));
  }
  return base::Error::New("unexpected response status");
}

base::Result<Tokens> TokensOf(const base::Json& data, std::string_view what) {
  base::Result<api::TokenResponse> tokens = base::Decode<api::TokenResponse>(data);
  if (!tokens.ok()) return base::Errorf("{}: {}", what, tokens.error());
  return Tokens{tokens->access_token, tokens->expires_in, tokens->refresh_token};
}

}  // namespace

Connector::Connector(std::string config_dir, std::shared_ptr<base::TimeSource> clock)
    : config_dir_(std::move(config_dir)), clock_(std::move(clock)) {}

std::vector<std::string> Connector::DefaultCandidates() {
  std::vector<std::string> candidates = config::ResolveControlSocketCandidates("", "");
  constexpr std::string_view kPlain = "http://localhost:5180";
  if (std::find(candidates.begin(), candidates.end(), kPlain) == candidates.end()) {
    candidates.emplace_back(kPlain);
  }
  return candidates;
}

base::Error Connector::Connect(const base::Context& ctx, std::vector<std::string> candidates) {
  if (candidates.empty()) candidates = DefaultCandidates();
  std::vector<std::string> probed;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const std::string& candidate : candidates) {
      auto parsed = boost::urls::parse_uri(candidate);
      if (!parsed) continue;
      const std::string scheme(parsed->scheme());
      const std::optional<std::string> agent_origin = OriginOf(*parsed);
      if (!agent_origin) continue;
      if (pass == 0) probed.push_back(candidate);
      const std::string& origin = *agent_origin;
      const std::string base = origin + "/api/v1";
      std::shared_ptr<apiclient::Transport> transport = TransportFor(*parsed, config_dir_);
      apiclient::Request probe{"GET", base + "/health", "/api/v1/health", {}, std::nullopt};
      if (scheme == "https") probe.headers.emplace_back("Origin", origin);
      base::Result<apiclient::Answer> answer = transport->RoundTrip(ctx, probe, kExchangeLimit);
      if (!answer.ok() || answer->status < 200 || answer->status > 299) continue;
      base::MutexLock lock(mu_);
      base_url_ = base;
      origin_url_ = origin;
      scheme_ = scheme;
      transport_ = std::move(transport);
      return {};
    }
    if (pass + 1 < kPasses && !base::SleepOn(*clock_, ctx, kPassWait)) return ctx.Err();
  }
  if (probed.empty()) return base::Error::New("no usable corvad endpoint among the candidates");
  return base::Errorf("no corvad agent answers at {}", fmt::join(probed, ", "));
}

base::Result<bool> Connector::SignInRequired(const base::Context& ctx) {
  std::shared_ptr<apiclient::Transport> transport;
  std::string base_url, origin, scheme;
  {
    base::MutexLock lock(mu_);
    if (sign_in_required_) return *sign_in_required_;
    if (!transport_) return base::Error::New("connector not initialised");
    transport = transport_;
    base_url = base_url_;
    origin = origin_url_;
    scheme = scheme_;
  }
  // A multi-user agent refuses this read without a token; a single-user one tells its mode.
  apiclient::Request info{
      "GET", base_url + "/system/info", "/api/v1/system/info", {}, std::nullopt};
  if (scheme == "https") info.headers.emplace_back("Origin", origin);
  base::Result<apiclient::Answer> answer = transport->RoundTrip(ctx, info, kExchangeLimit);
  if (!answer.ok()) return answer.error();
  bool required = true;
  if (answer->status == 200) {
    base::Result<base::Json> doc = base::Parse(answer->body);
    if (doc.ok() && doc->is_object() && doc->contains("data") && (*doc)["data"].is_object()) {
      const base::Json& multi = (*doc)["data"].value("multiUser", base::Json());
      required = !(multi.is_boolean() && !multi.get<bool>());
    }
  } else if (answer->status != 401 && answer->status != 403) {
    return AnswerError(*answer);
  }
  base::MutexLock lock(mu_);
  sign_in_required_ = required;
  return required;
}

base::Result<Tokens> Connector::RedeemLocalBootCode(const std::string& boot_code) {
  base::MutexLock lock(mu_);
  auto it = std::find(local_boot_codes_.begin(), local_boot_codes_.end(), boot_code);
  if (boot_code.empty() || it == local_boot_codes_.end()) {
    return base::Error::New("invalid_grant: invalid or expired code");
  }
  local_boot_codes_.erase(it);
  return Tokens{utils::RandomOpaque(32), kLocalTokenSeconds, ""};
}

base::Result<BootCode> Connector::BootstrapStart(const base::Context& ctx,
                                                 const std::string& origin,
                                                 const std::string& path) {
  std::string scheme;
  std::string chosen(base::TrimSpace(origin));
  {
    base::MutexLock lock(mu_);
    if (base_url_.empty() || origin_url_.empty()) {
      return base::Error::New("connector not initialised");
    }
    if (chosen.empty()) chosen = origin_url_;
    ui_origin_ = chosen;
    scheme = scheme_;
  }
  std::string target(base::TrimSpace(path));
  if (target.empty()) target = "/";
  base::Result<bool> required = SignInRequired(ctx);
  if (required.ok() && !*required) {
    base::MutexLock lock(mu_);
    local_boot_codes_.push_back(utils::RandomOpaque(32));
    if (local_boot_codes_.size() > kLocalBootCodes)
      local_boot_codes_.erase(local_boot_codes_.begin());
    return BootCode{local_boot_codes_.back(), kLocalTokenSeconds, ""};
  }
  if (scheme != "https") {
    return base::Error::New(std::string(kBootstrapRequiresHTTPS));
  }
  base::Result<std::string> secret = apiclient::UserSecret();
  if (!secret.ok()) return base::Errorf("read bootstrap secret: {}", secret.error());
  base::Json answer;
  if (base::Error err = PostJSON(ctx, "/auth/bootstrap/start",
                                 base::Json(api::BootstrapStartRequest{chosen, *secret, target}),
                                 false, answer)) {
    return base::Errorf("bootstrap start: {}", err);
  }
  base::Result<api::BootstrapStartResponse> start =
      base::Decode<api::BootstrapStartResponse>(answer);
  if (!start.ok()) return base::Errorf("bootstrap start: {}", start.error());
  return BootCode{start->boot_code, start->expires_in, start->url};
}

base::Result<Tokens> Connector::Bootstrap(const base::Context& ctx, const std::string& origin) {
  base::Result<BootCode> code = BootstrapStart(ctx, origin, "/");
  if (!code.ok()) return code.error();
  if (base::Result<bool> required = SignInRequired(ctx); required.ok() && !*required) {
    return RedeemLocalBootCode(code->boot_code);
  }
  base::Json answer;
  if (base::Error err =
          PostJSON(ctx, "/auth/bootstrap/token",
                   base::Json(api::BootstrapTokenRequest{code->boot_code}), true, answer)) {
    return base::Errorf("bootstrap token: {}", err);
  }
  return TokensOf(answer, "bootstrap token");
}

base::Result<Tokens> Connector::Refresh(const base::Context& ctx,
                                        const std::string& refresh_token) {
  if (base::TrimSpace(refresh_token).empty()) return base::Error::New("refresh token required");
  {
    base::MutexLock lock(mu_);
    if (base_url_.empty()) return base::Error::New("connector not initialised");
    if (scheme_ != "https") {
      return base::Error::New(std::string(kBootstrapRequiresHTTPS));
    }
  }
  base::Json answer;
  if (base::Error err = PostJSON(ctx, "/auth/refresh",
                                 base::Json(api::RefreshRequest{refresh_token}), false, answer)) {
    return base::Errorf("refresh token: {}", err);
  }
  return TokensOf(answer, "refresh token");
}

base::Error Connector::PostJSON(const base::Context& ctx, const std::string& path,
                                const base::Json& body, bool with_origin, base::Json& result) {
  std::string base_url, ui_origin;
  std::shared_ptr<apiclient::Transport> transport;
  {
    base::MutexLock lock(mu_);
    base_url = base_url_;
    ui_origin = ui_origin_;
    transport = transport_;
  }
  if (!transport) return base::Error::New("connector not initialised");
  apiclient::Request request{"POST",
                             base_url + path,
                             "/api/v1" + path,
                             {{"Accept", "application/json"}},  // the transport types the body
                             body.dump()};
  if (with_origin && !ui_origin.empty()) request.headers.emplace_back("Origin", ui_origin);
  base::Result<apiclient::Answer> answer = transport->RoundTrip(ctx, request, kExchangeLimit);
  if (!answer.ok()) return answer.error();
  if (answer->status < 200 || answer->status > 299) return AnswerError(*answer);
  base::Result<base::Json> doc = base::Parse(answer->body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New("decode response: not an object");
  const std::string status = doc->value("status", base::Json()).is_string()
                                 ? (*doc)["status"].get<std::string>()
                                 : std::string();
  if (status != "success") return base::Errorf("unexpected response status: {}", status);
  auto data = doc->find("data");
  if (data == doc->end() || data->is_null()) return base::Error::New("empty response payload");
  result = *data;
  return {};
}

}  // namespace cv::agent

namespace cv::agent {

std::string Connector::BaseURL() const {
  base::MutexLock lock(mu_);
  return base_url_;
}

std::string Connector::Origin() const {
  base::MutexLock lock(mu_);
  return origin_url_;
}

std::string Connector::UIOrigin() const {
  base::MutexLock lock(mu_);
  return ui_origin_;
}

std::shared_ptr<apiclient::Transport> Connector::HTTPClient() const {
  base::MutexLock lock(mu_);
  return transport_;
}

}  // namespace cv::agent
