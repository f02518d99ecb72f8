#include "pkg/runtime/component/dns/response_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/runtime/component/dns/record_store.h"

namespace cv::component::dns {
namespace {

constexpr int kExpiredEvictionsPerInsert = 8;

bool Expired(const base::Time& expires_at, const base::Time& now) {
  return !expires_at.IsZero() && expires_at <= now;
}

void AgeRecords(std::vector<dnsmsg::Record>& records, std::uint32_t age) {
  for (dnsmsg::Record& r : records) r.ttl = r.ttl > age ? r.ttl - age : 0;
}

}  // namespace

std::string DefaultDNSResponseCacheKey(const dnsmsg::Message& query) {
  if (query.question.empty()) return {};
  const dnsmsg::Question& q = query.question.front();
  const std::string name = NormalizeDNSName(q.name);
  if (name.empty()) return {};
  std::string key = fmt::format("{}|{}|{}", name, q.type, q.klass);
  if (query.edns && query.edns->dnssec_ok) key += "|do";
  if (query.header.checking_disabled) key += "|cd";
  return key;
}

std::uint32_t MinResponseTTL(const dnsmsg::Message& response) {
  std::optional<std::uint32_t> min;
  for (const auto* section : {&response.answer, &response.authority, &response.additional}) {
    for (const dnsmsg::Record& r : *section) min = std::min(min.value_or(r.ttl), r.ttl);
  }
  return min.value_or(0);
}

ResponseCache::ResponseCache(std::size_t max_entries, Clock clock, std::size_t max_bytes)
    : clock_(clock ? std::move(clock) : Clock([] { return base::Time::Now(); })),
      max_bytes_(max_bytes),
      max_entries_(max_entries) {}

std::optional<dnsmsg::Message> ResponseCache::Lookup(const dnsmsg::Message& query,
                                                     QueryTrace* trace, bool record_steps) {
  std::optional<CachedReply> hit = LookupReply(query, trace, record_steps, 0);
  if (!hit) return std::nullopt;
  return std::move(hit->reply);
}

std::optional<CachedReply> ResponseCache::LookupReply(const dnsmsg::Message& query,
                                                      QueryTrace* trace, bool record_steps,
                                                      std::size_t max_size) {
  auto step = [&](const char* text) {
    if (record_steps) Step(trace, text);
  };
  const std::string key = DefaultDNSResponseCacheKey(query);
  if (key.empty()) {
    step("cache=skip");
    return std::nullopt;
  }
  const base::Time now = clock_();
  std::optional<Found> found = GetByKey(key, now);
  if (!found) {
    step("cache=miss");
    return std::nullopt;
  }
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(found->stored_at));
  const auto secs = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(age.count(), 0, std::numeric_limits<std::uint32_t>::max()));
  if (found->layout && ServeStoredAnswer(found->data, *found->layout, query, secs, max_size)) {
    step("cache=hit");
    return CachedReply{std::nullopt, std::move(found->data)};
  }
  if (query.wire.size() >= 2 && found->data.size() >= 2) {
    found->data[0] = query.wire[0];
    found->data[1] = query.wire[1];
  }
  base::Result<dnsmsg::Message> m = dnsmsg::Unpack(found->data);
  if (!m.ok()) {
    step("cache=stale");
    return std::nullopt;
  }
  if (secs > 0) {
    AgeRecords(m->answer, secs);
    AgeRecords(m->authority, secs);
    AgeRecords(m->additional, secs);
    m->wire.clear();  // the bytes still carry the stored TTLs
  }
  step("cache=hit");
  return CachedReply{std::move(*m), {}};
}

void ResponseCache::Store(const dnsmsg::Message& query, const dnsmsg::Message& reply) {
  const std::string key = DefaultDNSResponseCacheKey(query);
  if (key.empty() || reply.header.rcode != dnsmsg::kRcodeSuccess) return;
  const std::uint32_t ttl = MinResponseTTL(reply);
  if (ttl == 0) return;
  base::Result<std::vector<std::uint8_t>> packed = dnsmsg::Pack(reply);
  if (!packed.ok()) return;
  std::optional<AnswerLayout> layout = LayoutOfPackedAnswer(*packed);
  const base::Time now = clock_();
  PutByKey(key, std::move(*packed), std::move(layout), now, now.Add(std::chrono::seconds(ttl)));
}

std::size_t ResponseCache::Clear() {
  base::MutexLock lock(mu_);
  const std::size_t n = entries_.size();
  entries_.clear();
  recency_.clear();
  bytes_ = 0;
  return n;
}

void ResponseCache::SetMaxEntries(std::size_t n) {
  if (n < 1) return;
  base::MutexLock lock(mu_);
  max_entries_ = n;
  TrimLocked();
}

std::vector<SourceResolverCachedQueryEntry> ResponseCache::SnapshotEntries() const {
  const base::Time now = clock_();
  std::vector<SourceResolverCachedQueryEntry> out;
  base::MutexLock lock(mu_);
  for (const Entry& e : recency_) {
    if (!Expired(e.expires_at, now)) out.push_back({e.key, e.expires_at, false});
  }
  return out;
}

std::size_t ResponseCache::StoredBytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

std::optional<ResponseCache::Found> ResponseCache::GetByKey(const std::string& key,
                                                            base::Time now) {
  base::MutexLock lock(mu_);
  if (max_entries_ < 1 || key.empty()) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (Expired(it->second->expires_at, now)) {
    RemoveLocked(it->second);
    return std::nullopt;
  }
  recency_.splice(recency_.begin(), recency_, it->second);
  return Found{it->second->data, it->second->layout, it->second->stored_at};
}

void ResponseCache::PutByKey(const std::string& key, std::vector<std::uint8_t> data,
                             std::optional<AnswerLayout> layout, base::Time now,
                             base::Time expires_at) {
  base::MutexLock lock(mu_);
  if (max_entries_ < 1 || key.empty() || data.empty() || data.size() > max_bytes_) return;
  if (Expired(expires_at, now)) return;
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = *it->second;
    bytes_ = bytes_ - e.data.size() + data.size();
    e.data = std::move(data);
    e.layout = std::move(layout);
    e.stored_at = now;
    e.expires_at = expires_at;
    recency_.splice(recency_.begin(), recency_, it->second);
    // Only a larger answer can break the byte bound; the entry itself is at the head.
    TrimLocked();
    return;
  }
  bytes_ += data.size();
  recency_.push_front(Entry{key, std::move(data), std::move(layout), now, expires_at});
  entries_.emplace(key, recency_.begin());
  EvictExpiredFromTailLocked(now, kExpiredEvictionsPerInsert);
  TrimLocked();
}

void ResponseCache::EvictExpiredFromTailLocked(base::Time now, int at_most) {
  for (int i = 0; i < at_most && !recency_.empty(); ++i) {
    auto tail = std::prev(recency_.end());
    if (!Expired(tail->expires_at, now)) return;
    RemoveLocked(tail);
  }
}

void ResponseCache::RemoveLocked(List::iterator it) {
  bytes_ -= it->data.size();
  entries_.erase(it->key);
  recency_.erase(it);
}

void ResponseCache::TrimLocked() {
  while (!recency_.empty() && (entries_.size() > max_entries_ || bytes_ > max_bytes_)) {
    RemoveLocked(std::prev(recency_.end()));
  }
}

}  // namespace cv::component::dns
