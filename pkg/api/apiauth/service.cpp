#include "pkg/api/apiauth/service.h"

#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/utils/random.h"

namespace cv::apiauth {

const base::Error ErrMissingOrigin = base::Error::New("missing origin");
const base::Error ErrInvalidSecret = base::Error::New("invalid bootstrap secret");
const base::Error ErrInvalidCode = base::Error::New("invalid or expired code");
const base::Error ErrInvalidOrigin = base::Error::New("invalid origin");
const base::Error ErrInvalidToken = base::Error::New("invalid or expired token");

namespace {

constexpr std::size_t kBootCodeBytes = 24;
constexpr std::size_t kTokenBytes = 32;

}  // namespace

Service::Service(std::shared_ptr<base::TimeSource> clock, SecretResolver resolve)
    : clock_(std::move(clock)), resolve_(std::move(resolve)) {}

std::shared_ptr<Service> Service::NewService(std::shared_ptr<base::TimeSource> clock,
                                             SecretResolver resolve) {
  std::shared_ptr<Service> service(new Service(std::move(clock), std::move(resolve)));
  service->ArmCollector();
  return service;
}

Service::~Service() {
  base::MutexLock lock(mu_);
  stopped_ = true;
  if (collector_) collector_->Stop();
}

void Service::ArmCollector() {
  std::weak_ptr<Service> weak = weak_from_this();
  auto timer = clock_->AfterFunc(kCollectorPeriod, [weak] {
    if (std::shared_ptr<Service> self = weak.lock()) {
      self->Collect();
      self->ArmCollector();
    }
  });
  base::MutexLock lock(mu_);
  if (stopped_) {
    timer->Stop();
    return;
  }
  collector_ = std::move(timer);
}

void Service::Collect() {
  const base::Time now = clock_->Now();
  base::MutexLock lock(mu_);
  for (auto it = access_tokens_.begin(); it != access_tokens_.end();) {
    const std::string token = it->first;
    ++it;
    if (now > access_tokens_.at(token).expires_at) DropAccessLocked(token);
  }
  for (auto it = refresh_tokens_.begin(); it != refresh_tokens_.end();) {
    const std::string token = it->first;
    const bool expired = now > it->second.expires_at;
    ++it;
    if (expired) DropGrantLocked(token);
  }
  std::erase_if(boot_codes_, [&](const auto& entry) { return now > entry.second.expires_at; });
}

void Service::DropAccessLocked(const std::string& token) {
  access_tokens_.erase(token);
  auto link = access_to_refresh_.find(token);
  if (link == access_to_refresh_.end()) return;
  auto set = refresh_to_access_.find(link->second);
  if (set != refresh_to_access_.end()) {
    set->second.erase(token);
    if (set->second.empty()) refresh_to_access_.erase(set);
  }
  access_to_refresh_.erase(link);
}

void Service::DropGrantLocked(const std::string& refresh_token) {
  auto set = refresh_to_access_.find(refresh_token);
  if (set != refresh_to_access_.end()) {
    for (const std::string& access : set->second) {
      access_tokens_.erase(access);
      access_to_refresh_.erase(access);
    }
    refresh_to_access_.erase(set);
  }
  refresh_tokens_.erase(refresh_token);
}

void Service::LinkLocked(const std::string& access, const std::string& refresh) {
  access_to_refresh_[access] = refresh;
  refresh_to_access_[refresh].insert(access);
}

base::Result<IssuedBootCode> Service::IssueBootCode(std::string_view origin,
                                                    const std::string& secret,
                                                    const std::string& peer) {
  const std::string trimmed(base::TrimSpace(origin));
  if (trimmed.empty()) return ErrMissingOrigin;
  base::Result<std::string> subject = resolve_(secret);
  // Another user's secret reads as an unknown one.
  if (!subject.ok() || subject->empty() || *subject != peer) return ErrInvalidSecret;
  BootCodeMeta meta{utils::RandomOpaque(kBootCodeBytes), *subject, trimmed,
                    clock_->Now().Add(kBootCodeLifetime)};
  IssuedBootCode issued{meta.code, meta.expires_at.Sub(clock_->Now())};
  base::MutexLock lock(mu_);
  boot_codes_[meta.code] = std::move(meta);
  return issued;
}

base::Result<IssuedTokens> Service::RedeemBootCode(const std::string& code,
                                                   const std::string& origin,
                                                   const std::string& peer) {
  BootCodeMeta meta;
  {
    base::MutexLock lock(mu_);
    auto it = boot_codes_.find(code);
    if (it == boot_codes_.end()) return ErrInvalidCode;
    meta = std::move(it->second);
    boot_codes_.erase(it);  // used up by this attempt whatever follows
  }
  const base::Time now = clock_->Now();
  if (now > meta.expires_at || meta.subject != peer) return ErrInvalidCode;
  if (origin != meta.allowed_origin) return ErrInvalidOrigin;
  TokenMeta access{utils::RandomOpaque(kTokenBytes), meta.subject, origin,
                   now.Add(kAccessTokenLifetime)};
  TokenMeta refresh{utils::RandomOpaque(kTokenBytes), meta.subject, origin,
                    now.Add(kRefreshTokenLifetime)};
  IssuedTokens issued{access.token, kAccessTokenLifetime, refresh.token};
  base::MutexLock lock(mu_);
  LinkLocked(access.token, refresh.token);
  access_tokens_[access.token] = std::move(access);
  refresh_tokens_[refresh.token] = std::move(refresh);
  return issued;
}

base::Result<IssuedTokens> Service::Refresh(const std::string& refresh_token) {
  const base::Time now = clock_->Now();
  base::MutexLock lock(mu_);
  auto old = refresh_tokens_.find(refresh_token);
  if (old == refresh_tokens_.end() || now > old->second.expires_at) return ErrInvalidToken;
  TokenMeta refresh{utils::RandomOpaque(kTokenBytes), old->second.subject,
                    old->second.allowed_origin, now.Add(kRefreshTokenLifetime)};
  TokenMeta access{utils::RandomOpaque(kTokenBytes), old->second.subject,
                   old->second.allowed_origin, now.Add(kAccessTokenLifetime)};
  auto set = refresh_to_access_.find(refresh_token);
  if (set != refresh_to_access_.end()) {
    for (const std::string& token : set->second) LinkLocked(token, refresh.token);
    refresh_to_access_.erase(set);
  }
  refresh_tokens_.erase(old);
  LinkLocked(access.token, refresh.token);
  IssuedTokens issued{access.token, kAccessTokenLifetime, refresh.token};
  access_tokens_[access.token] = std::move(access);
  refresh_tokens_[refresh.token] = std::move(refresh);
  return issued;
}

void Service::Logout(const std::string& token) {
  base::MutexLock lock(mu_);
  auto link = access_to_refresh_.find(token);
  if (link != access_to_refresh_.end()) {
    DropGrantLocked(std::string(link->second));
    return;
  }
  DropAccessLocked(token);
}

base::Result<std::string> Service::Validate(const std::string& access_token,
                                            const std::string& origin) {
  const base::Time now = clock_->Now();
  base::MutexLock lock(mu_);
  auto it = access_tokens_.find(access_token);
  if (it == access_tokens_.end() || now > it->second.expires_at) return ErrInvalidToken;
  if (origin != it->second.allowed_origin) return ErrInvalidOrigin;
  return it->second.subject;
}

std::size_t Service::AccessTokenCount() const {
  base::MutexLock lock(mu_);
  return access_tokens_.size();
}
std::size_t Service::RefreshTokenCount() const {
  base::MutexLock lock(mu_);
  return refresh_tokens_.size();
}
std::size_t Service::BootCodeCount() const {
  base::MutexLock lock(mu_);
  return boot_codes_.size();
}

}  // namespace cv::apiauth
