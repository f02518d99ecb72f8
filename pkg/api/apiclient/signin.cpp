// Request preparation and the sign-in state: tokens in memory, refreshed once at a time.
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/json_fields.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/apiclient/client_state.h"
#include "pkg/api/apiclient/local_trust.h"
#include "pkg/api/signin.h"
#include "pkg/build/build.h"
#include "pkg/filestore/bootstrap_secret.h"
#include "pkg/filestore/files.h"

namespace cv::apiclient {
namespace {

constexpr auto kRefreshMargin = std::chrono::seconds(30);
constexpr auto kRefreshLimit = std::chrono::seconds(5);
constexpr auto kSignInBudget = std::chrono::seconds(2);
constexpr auto kLogoutLimit = std::chrono::milliseconds(500);

base::Result<api::TokenResponse> RefreshAccess(ClientState& state, const base::Context& ctx,
                                               const std::string& refresh_token) {
  Call call{"POST", "/auth/refresh", base::Json(api::RefreshRequest{refresh_token})};
  call.with_token = false;
  return state.CallData<api::TokenResponse>(ctx, call);
}

base::Result<api::BootstrapStartResponse> BootstrapStart(ClientState& state,
                                                         const base::Context& ctx,
                                                         const std::string& origin,
                                                         const std::string& secret,
                                                         const std::string& path) {
  Call call{"POST", "/auth/bootstrap/start",
            base::Json(api::BootstrapStartRequest{origin, secret, path})};
  call.with_token = false;
  return state.CallData<api::BootstrapStartResponse>(ctx, call);
}

base::Result<api::TokenResponse> BootstrapToken(ClientState& state, const base::Context& ctx,
                                                const std::string& boot_code,
                                                const std::string& origin) {
  Call call{"POST", "/auth/bootstrap/token", base::Json(api::BootstrapTokenRequest{boot_code})};
  call.with_token = false;
  call.headers.emplace_back("Origin", origin);  // set even when empty
  return state.CallData<api::TokenResponse>(ctx, call);
}

bool SameHeader(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<std::string> UserSecret() {
  const std::string subject = std::to_string(::getuid());
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  // Best effort: the secret's own read reports what matters.
  if (!home.empty()) filestore::EnsurePerUserDataRootsPrivate(subject, home).IgnoreError();
  return filestore::ReadOrCreateBootstrapSecret(subject);
}

std::string ClientState::Origin() const {
  return scheme == "https" ? "https://" + host_text : std::string();
}

base::Result<Request> ClientState::Prepare(const base::Context& ctx, const Call& call) {
  Request request;
  request.method = call.method;
  request.url = req_url + call.path;
  const std::size_t base_path = req_url.find("/api/v1");
  request.target = req_url.substr(base_path) + call.path;
  request.headers.emplace_back("User-Agent", "corva/" + build::GetInfo().version);
  request.headers.emplace_back("Accept", "application/json");
  if (scheme == "https") request.headers.emplace_back("Origin", Origin());
  if (call.with_token) {
    base::Result<std::string> token = EnsureAccessToken(ctx);
    if (!token.ok()) return token.error();
    if (!token->empty()) request.headers.emplace_back("X-CVA-Token", *token);
  }
  for (const auto& [name, value] : call.headers) {
    std::erase_if(request.headers,
                  [&name = name](const auto& h) { return SameHeader(h.first, name); });
    request.headers.emplace_back(name, value);
  }
  if (call.body) request.body = call.body->dump();
  return request;
}

Sent ClientState::Send(const base::Context& ctx, const Call& call) {
  Sent sent;
  base::Result<Request> request = Prepare(ctx, call);
  if (!request.ok()) {
    sent.prepare_error = request.error();
    return sent;
  }
  std::optional<base::Duration> limit;
  switch (call.limit) {
    case Limit::kDefault:
      limit = std::chrono::seconds(5);
      break;
    case Limit::kSupport:
      limit = std::chrono::seconds(45);
      break;
    case Limit::kLifecycle:
      limit = std::chrono::seconds(35);
      break;
    case Limit::kNone:
      break;
  }
  sent.outcome = transport->RoundTrip(ctx, *request, limit);
  return sent;
}

base::Error ClientState::CallStatus(const base::Context& ctx, const Call& call, bool raw) {
  Sent sent = Send(ctx, call);
  if (sent.prepare_error) return sent.prepare_error;
  if (raw && !sent.outcome.ok()) return sent.outcome.error();
  return ExtractError(socket_url, sent.outcome);
}

void ClientState::ApplyTokenResponseLocked(const std::string& access, std::int64_t expires_in,
                                           const std::string& refresh_text) {
  const base::Time now = clock->Now();
  if (!access.empty()) {
    access_token = access;
    access_expiry = expires_in > 0 ? now.Add(std::chrono::seconds(expires_in)) : base::Time();
  }
  if (!refresh_text.empty()) refresh_token = refresh_text;
}

base::Result<std::string> ClientState::EnsureAccessToken(const base::Context& ctx) {
  std::shared_ptr<RefreshFlight> flight;
  bool leader = false;
  std::string refresh_copy;
  {
    base::MutexLock lock(token_mu);
    if (refresh_token.empty()) return std::string();
    if (!access_token.empty() && !access_expiry.IsZero() &&
        access_expiry.Sub(clock->Now()) > kRefreshMargin) {
      return access_token;
    }
    if (!refresh) {
      refresh = std::make_shared<RefreshFlight>();
      leader = true;
    }
    flight = refresh;
    refresh_copy = refresh_token;
  }
  if (!leader) {
    // The refresh token is replaced on every refresh: a second refresh with the old one fails.
    if (base::Result<bool> ended = flight->done->Recv(ctx);
        !ended.ok() && ended.error() != base::ErrChanClosed) {
      return ended.error();
    }
    base::MutexLock lock(token_mu);
    return flight->token;
  }
  auto [refresh_ctx, cancel] = base::WithTimeout(ctx, kRefreshLimit);
  base::Result<api::TokenResponse> answer = RefreshAccess(*this, refresh_ctx, refresh_copy);
  cancel();
  {
    base::MutexLock lock(token_mu);
    if (answer.ok()) {
      ApplyTokenResponseLocked(answer->access_token, answer->expires_in, answer->refresh_token);
      flight->token = access_token;
    } else {
      flight->token = base::Errorf("refresh access token: {}", answer.error());
    }
    refresh.reset();
  }
  flight->done->Close();
  base::MutexLock lock(token_mu);
  return flight->token;
}

void BootstrapIfHTTPS(ClientState& state, const base::Context& ctx) {
  if (state.scheme != "https") return;
  const std::string origin = state.Origin();
  base::Result<std::string> secret = UserSecret();
  if (!secret.ok()) return;
  auto [budget, cancel] = base::WithTimeout(ctx, kSignInBudget);
  base::Result<api::BootstrapStartResponse> start =
      BootstrapStart(state, budget, origin, *secret, "");
  if (start.ok()) {
    base::Result<api::TokenResponse> tokens =
        BootstrapToken(state, budget, start->boot_code, origin);
    if (tokens.ok()) {
      base::MutexLock lock(state.token_mu);
      state.ApplyTokenResponseLocked(tokens->access_token, tokens->expires_in,
                                     tokens->refresh_token);
    }
  }
  cancel();
}

base::Result<std::string> Client::CreateBootstrapURL(const base::Context& ctx,
                                                     const std::string& origin,
                                                     const std::string& path) {
  if (origin.empty()) return base::Error::New("origin required");
  base::Context run = ctx;
  base::CancelFunc cancel = [] {};
  if (!ctx.Deadline()) std::tie(run, cancel) = base::WithTimeout(ctx, kSignInBudget);
  base::Result<std::string> secret = UserSecret();
  if (!secret.ok()) {
    cancel();
    return secret.error();
  }
  base::Result<api::BootstrapStartResponse> start =
      BootstrapStart(*state_, run, origin, *secret, path);
  cancel();
  if (!start.ok()) return start.error();
  return start->url;
}

base::Error Client::RedeemBootCode(const base::Context& ctx, const std::string& boot_code) {
  const std::string code(base::TrimSpace(boot_code));
  if (code.empty()) return base::Error::New("boot code required");
  const std::string origin = state_->scheme == "http" || state_->scheme == "https"
                                 ? state_->scheme + "://" + state_->host_text
                                 : std::string();
  base::Result<api::TokenResponse> tokens = BootstrapToken(*state_, ctx, code, origin);
  if (!tokens.ok()) return tokens.error();
  base::MutexLock lock(state_->token_mu);
  state_->ApplyTokenResponseLocked(tokens->access_token, tokens->expires_in, tokens->refresh_token);
  return {};
}

void Client::Close() {
  {
    base::MutexLock lock(state_->token_mu);
    if (state_->access_token.empty()) return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLogoutLimit);
  // Signing out is a courtesy to the agent; the tokens die with the process anyway.
  state_->CallStatus(ctx, Call{"POST", "/auth/logout"}).IgnoreError();
  cancel();
}

}  // namespace cv::apiclient
