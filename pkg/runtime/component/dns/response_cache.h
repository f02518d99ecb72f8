// The response cache: recent successful answers in wire form for their time to live, bounded
// by entries and by bytes with least-recently-used eviction. A hit is decoded from a copy of the
// stored bytes, carries the query's ID, and has every TTL lowered by the entry's age; asked for
// bytes, a hit patches the copy itself (cached_answer.h). One mutex covers each cache; decoding
// and packing happen outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/cached_answer.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

inline constexpr std::size_t kResponseCacheMaxBytes = 4 * 1024 * 1024;

// Normalised first question name, "|", type, "|", class, then "|do" and "|cd" when the query
// sets DNSSEC-OK or checking-disabled. Empty (never cached) without a usable question.
std::string DefaultDNSResponseCacheKey(const dnsmsg::Message& query);

// The smallest TTL of the answer, authority and additional records; 0 without records.
std::uint32_t MinResponseTTL(const dnsmsg::Message& response);

class ResponseCache final : public DNSResponseCache {
 public:
  using Clock = std::function<base::Time()>;

  // The system clock when clock is empty.
  explicit ResponseCache(std::size_t max_entries, Clock clock = {},
                         std::size_t max_bytes = kResponseCacheMaxBytes);

  // Records "cache=" steps when record_steps is set.
  std::optional<dnsmsg::Message> Lookup(const dnsmsg::Message& query, QueryTrace* trace,
                                        bool record_steps) override;
  std::optional<CachedReply> LookupReply(const dnsmsg::Message& query, QueryTrace* trace,
                                         bool record_steps, std::size_t max_size) override;
  // Keeps NOERROR answers with a TTL above 0.
  void Store(const dnsmsg::Message& query, const dnsmsg::Message& reply) override;
  std::size_t Clear() override;

  // Below 1 is ignored.
  void SetMaxEntries(std::size_t n);
  // Live entries from most to least recently used.
  std::vector<SourceResolverCachedQueryEntry> SnapshotEntries() const override;
  std::size_t StoredBytes() const;

 private:
  struct Entry {
    std::string key;
    std::vector<std::uint8_t> data;
    std::optional<AnswerLayout> layout;  // none: hits are always decoded
    base::Time stored_at;
    base::Time expires_at;
  };
  using List = std::list<Entry>;

  struct Found {
    std::vector<std::uint8_t> data;
    std::optional<AnswerLayout> layout;
    base::Time stored_at;
  };
  std::optional<Found> GetByKey(const std::string& key, base::Time now);
  void PutByKey(const std::string& key, std::vector<std::uint8_t> data,
                std::optional<AnswerLayout> layout, base::Time now, base::Time expires_at);
  void EvictExpiredFromTailLocked(base::Time now, int at_most) REQUIRES(mu_);
  void RemoveLocked(List::iterator it) REQUIRES(mu_);
  void TrimLocked() REQUIRES(mu_);

  const Clock clock_;
  const std::size_t max_bytes_;
  mutable base::Mutex mu_;
  std::size_t max_entries_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  List recency_ GUARDED_BY(mu_);  // front is the most recently used
  std::unordered_map<std::string, List::iterator> entries_ GUARDED_BY(mu_);
};

}  // namespace cv::component::dns
