// The token service of multi-user mode: boot codes traded for a user's bootstrap secret, access
// and refresh tokens bound to the origin that redeemed the code, rotation on refresh, logout of
// a whole grant, and a collector of expired entries every 60 s. Everything lives in memory.
// The peer of a request (the uid of the calling process, as a subject text) must be the user
// the secret names, and only that user may redeem the code.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace cv::apiauth {

extern const base::Error ErrMissingOrigin;  // "missing origin"
extern const base::Error ErrInvalidSecret;  // "invalid bootstrap secret"
extern const base::Error ErrInvalidCode;    // "invalid or expired code"
extern const base::Error ErrInvalidOrigin;  // "invalid origin"
extern const base::Error ErrInvalidToken;   // "invalid or expired token"

inline constexpr base::Duration kBootCodeLifetime = std::chrono::seconds(300);
inline constexpr base::Duration kAccessTokenLifetime = std::chrono::seconds(600);
inline constexpr base::Duration kRefreshTokenLifetime = std::chrono::hours(8);
inline constexpr base::Duration kCollectorPeriod = std::chrono::seconds(60);

struct TokenMeta {
  std::string token;
  std::string subject;
  std::string allowed_origin;
  base::Time expires_at;
};

struct BootCodeMeta {
  std::string code;
  std::string subject;
  std::string allowed_origin;
  base::Time expires_at;
};

struct IssuedBootCode {
  std::string code;
  base::Duration expires_in{};
};

struct IssuedTokens {
  std::string access_token;
  base::Duration expires_in{};
  std::string refresh_token;
};

// The subject whose secret file holds the secret.
using SecretResolver = std::function<base::Result<std::string>(const std::string& secret)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Starts the collector on clock.
  static std::shared_ptr<Service> NewService(std::shared_ptr<base::TimeSource> clock,
                                             SecretResolver resolve);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Result<IssuedBootCode> IssueBootCode(std::string_view origin, const std::string& secret,
                                             const std::string& peer);
  base::Result<IssuedTokens> RedeemBootCode(const std::string& code, const std::string& origin,
                                            const std::string& peer);
  base::Result<IssuedTokens> Refresh(const std::string& refresh_token);
  void Logout(const std::string& token);
  // The token's subject; never extends a lifetime.
  base::Result<std::string> Validate(const std::string& access_token, const std::string& origin);

  // Entries held, for tests of the collector.
  std::size_t AccessTokenCount() const;
  std::size_t RefreshTokenCount() const;
  std::size_t BootCodeCount() const;

 private:
  Service(std::shared_ptr<base::TimeSource> clock, SecretResolver resolve);
  void ArmCollector();
  void Collect();
  // Removes an access token and its link; drops the grant's set when it empties.
  void DropAccessLocked(const std::string& token) REQUIRES(mu_);
  // Removes a refresh token with every access token of its grant.
  void DropGrantLocked(const std::string& refresh_token) REQUIRES(mu_);
  void LinkLocked(const std::string& access, const std::string& refresh) REQUIRES(mu_);

  const std::shared_ptr<base::TimeSource> clock_;
  const SecretResolver resolve_;

  mutable base::Mutex mu_;
  std::map<std::string, TokenMeta> access_tokens_ GUARDED_BY(mu_);
  std::map<std::string, TokenMeta> refresh_tokens_ GUARDED_BY(mu_);
  std::map<std::string, BootCodeMeta> boot_codes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> access_to_refresh_ GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> refresh_to_access_ GUARDED_BY(mu_);
  std::shared_ptr<base::ClockTimer> collector_ GUARDED_BY(mu_);  // guarded by mu_
  bool stopped_ GUARDED_BY(mu_) = false;                         // guarded by mu_
};

}  // namespace cv::apiauth
