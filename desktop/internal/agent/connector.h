// Connector: the desktop window's own road to the agent. It finds the agent's endpoint among the
// local API's candidates (a unix socket, http or https), signs the window's page in with the
// user's bootstrap secret (boot code, then tokens) and refreshes tokens, and lends its transport
// to the UI proxy and the event bridges. It keeps no tokens. The secret goes only to an https
// endpoint whose certificate and host were verified: on http every sign-in call fails unsent.
// A single-user agent checks no tokens: the page then gets a boot code and tokens of the
// window's own, which never reach the agent's sign-in routes.
// Connect runs once at a time (the app serialises it); every other method is safe from any
// thread. The endpoint, once found, never changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/mutex.h"
#include "base/result.h"

namespace cv::apiclient {
class Transport;
}

namespace cv::agent {

// Each exchange of the connector's own calls ends after this.
inline constexpr auto kExchangeLimit = std::chrono::seconds(3);

inline constexpr std::string_view kBootstrapRequiresHTTPS =
    "bootstrap requires an https agent endpoint";

struct BootCode {
  std::string boot_code;
  std::int64_t expires_in = 0;
  std::string url;  // the agent's sign-in URL; unused, since it carries the code
};

struct Tokens {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::string refresh_token;
};

class Connector {
 public:
  // config_dir: the folder of "local-ca.crt" (empty: CV_CONFIG_DIR, else the system
  // configuration folders); clock: the waits between probe passes.
  explicit Connector(std::string config_dir = "",
                     std::shared_ptr<base::TimeSource> clock = base::SystemClock());

  // Probes GET <candidate>/api/v1/health in up to 5 passes 1 s apart; no candidates means
  // DefaultCandidates().
  base::Error Connect(const base::Context& ctx, std::vector<std::string> candidates = {});
  // The endpoints where the agent's environment file, CV_SOCKET and the defaults put it, then
  // "http://localhost:5180".
  static std::vector<std::string> DefaultCandidates();

  // Whether the agent signs callers in (multi-user mode); asked once the endpoint is known.
  base::Result<bool> SignInRequired(const base::Context& ctx);
  // The tokens of a boot code this window issued for a single-user agent.
  base::Result<Tokens> RedeemLocalBootCode(const std::string& boot_code);

  // Full sign-in of origin (blank: the agent origin) for the path "/".
  base::Result<Tokens> Bootstrap(const base::Context& ctx, const std::string& origin);
  // A boot code for origin and path (blank: the agent origin and "/"); the origin becomes the
  // UI origin before anything can fail.
  base::Result<BootCode> BootstrapStart(const base::Context& ctx, const std::string& origin,
                                        const std::string& path);
  base::Result<Tokens> Refresh(const base::Context& ctx, const std::string& refresh_token);

  // "<scheme>://<host>/api/v1" of the endpoint ("http://localhost" for a unix socket); empty
  // before Connect succeeded.
  std::string BaseURL() const;
  // "<scheme>://<host>" of the endpoint, the agent origin.
  std::string Origin() const;
  // The origin the last boot code was issued for.
  std::string UIOrigin() const;
  // The endpoint's transport; null before Connect succeeded.
  std::shared_ptr<apiclient::Transport> HTTPClient() const;

 private:
  base::Error PostJSON(const base::Context& ctx, const std::string& path, const base::Json& body,
                       bool with_origin, base::Json& result);

  const std::string config_dir_;
  const std::shared_ptr<base::TimeSource> clock_;
  mutable base::Mutex mu_;  // over the fields below
  std::string base_url_ GUARDED_BY(mu_);
  std::string origin_url_ GUARDED_BY(mu_);
  std::string scheme_ GUARDED_BY(mu_);
  std::string ui_origin_ GUARDED_BY(mu_);
  std::shared_ptr<apiclient::Transport> transport_ GUARDED_BY(mu_);
  std::optional<bool> sign_in_required_ GUARDED_BY(mu_);
  std::vector<std::string> local_boot_codes_ GUARDED_BY(mu_);  // issued and not yet redeemed
};

}  // namespace cv::agent
