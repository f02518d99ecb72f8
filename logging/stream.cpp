#include "logging/stream.h"

#include <atomic>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "logging/chain.h"
#include "logging/logger.h"
#include "logging/snapshot.h"

namespace cv::logging {
namespace {

constexpr int kDefaultBufferSize = 32;

using NameLevels = std::map<std::string, Level, std::less<>>;

// What all streams together want: published whole, read without the hub's lock.
struct MergedLevels {
  NameLevels names;
  std::optional<Level> default_level;
  Level minimum = kFatalLevel;

  // The lower of the name's level and the default, when either exists.
  std::optional<Level> For(std::string_view name) const {
    std::optional<Level> wanted = default_level;
    if (auto it = names.find(name); it != names.end() && (!wanted || it->second < *wanted)) {
      wanted = it->second;
    }
    return wanted;
  }
};

std::shared_ptr<const MergedLevels> EmptyLevels() {
  static const auto* empty =
      new std::shared_ptr<const MergedLevels>(std::make_shared<const MergedLevels>());
  return *empty;
}

class Subscription {
 public:
  Subscription(std::size_t capacity, std::optional<Level> default_level, NameLevels levels,
               std::optional<std::string> only_subject)
      : queue_(base::MakeChan<Record>(capacity)),
        default_level_(default_level),
        levels_(std::move(levels)),
        only_subject_(std::move(only_subject)) {}

  const base::ChanPtr<Record>& queue() const { return queue_; }
  const std::optional<Level>& default_level() const { return default_level_; }
  const NameLevels& levels() const { return levels_; }
  bool HasStreamLevels() const { return default_level_ || !levels_.empty(); }

  bool Takes(const detail::Entry& entry) const {
    if (only_subject_ && entry.subject != *only_subject_) return false;
    if (auto it = levels_.find(entry.name); it != levels_.end()) return entry.level >= it->second;
    if (default_level_) return entry.level >= *default_level_;
    return entry.level >= entry.name_level;
  }

  // Never waits. After a loss the marker goes first; a marker that does not fit counts the
  // record as lost too, so the marker's count covers everything since the last delivery.
  void Offer(Record record) {
    base::MutexLock lock(mu_);
    if (lost_ > 0) {
      Record marker;
      marker.dropped = lost_;
      if (!queue_->TrySend(std::move(marker))) {
        ++lost_;
        return;
      }
      lost_ = 0;
    }
    if (!queue_->TrySend(std::move(record))) ++lost_;
  }

  void set_on_done(base::DoneRegistration registration) { on_done_ = std::move(registration); }

 private:
  const base::ChanPtr<Record> queue_;
  const std::optional<Level> default_level_;
  const NameLevels levels_;
  const std::optional<std::string> only_subject_;
  base::Mutex mu_;
  std::uint64_t lost_ GUARDED_BY(mu_) = 0;  // records lost since the last delivery
  // Unregistered when the subscription goes, so a long-lived context keeps no callback of it.
  base::DoneRegistration on_done_;
};

class Hub {
 public:
  static Hub& Get() {
    static auto* hub = new Hub();  // never destroyed: streams outlive statics
    return *hub;
  }

  std::uint64_t Add(std::shared_ptr<Subscription> subscription) {
    base::MutexLock lock(mu_);
    const std::uint64_t id = next_id_++;
    const bool merge = subscription->HasStreamLevels();
    subscriptions_.emplace(id, std::move(subscription));
    if (merge) MergeLocked();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::shared_ptr<Subscription> removed;  // released after the lock: see ~DoneRegistration
    base::MutexLock lock(mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return;
    removed = std::move(it->second);
    subscriptions_.erase(it);
    if (removed->HasStreamLevels()) MergeLocked();
    lock.Unlock();
  }

  void Deliver(const detail::Entry& entry) {
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    {
      base::ReaderLock lock(mu_);
      if (subscriptions_.empty()) return;
      subscriptions.reserve(subscriptions_.size());
      for (const auto& entry_of_map : subscriptions_) subscriptions.push_back(entry_of_map.second);
    }
    std::optional<Record> record;
    for (const auto& subscription : subscriptions) {
      if (!subscription->Takes(entry)) continue;
      if (!record) {
        record = Record{base::Time::FromTimePoint(entry.time).UTC(),
                        entry.level,
                        std::string(entry.name),
                        std::string(entry.instance),
                        std::string(entry.message),
                        0,
                        std::string(entry.subject)};
      }
      subscription->Offer(*record);
    }
  }

  std::optional<Level> LevelFor(std::string_view name) const { return merged_.Load()->For(name); }

 private:
  Hub() : merged_(EmptyLevels()) {}

  // Requires mu_ held for writing.
  void MergeLocked() REQUIRES(mu_) {
    auto merged = std::make_shared<MergedLevels>();
    for (const auto& [id, subscription] : subscriptions_) {
      if (const auto& level = subscription->default_level()) {
        if (!merged->default_level || *level < *merged->default_level) {
          merged->default_level = *level;
        }
        merged->minimum = std::min(merged->minimum, *level);
      }
      for (const auto& [name, level] : subscription->levels()) {
        auto [it, inserted] = merged->names.try_emplace(name, level);
        if (!inserted && level < it->second) it->second = level;
        merged->minimum = std::min(merged->minimum, level);
      }
    }
    const Level minimum = merged->minimum;
    if (merged->names.empty() && !merged->default_level) {
      merged_.Store(EmptyLevels());
    } else {
      merged_.Store(std::move(merged));
    }
    detail::stream_min_level.store(minimum.Get(), std::memory_order_relaxed);
  }

  mutable base::SharedMutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Subscription>> subscriptions_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  detail::Snapshot<MergedLevels> merged_;
};

}  // namespace

std::pair<base::ChanPtr<Record>, base::CancelFunc> SubscribeWithOptions(
    const base::Context& ctx, int buffer_size, std::optional<Level> default_level,
    const std::map<std::string, Level>& levels, const std::optional<std::string>& only_subject) {
  NameLevels named;
  for (const auto& [name, level] : levels) {
    if (!name.empty()) named.emplace(name, level);
  }
  const std::size_t capacity =
      static_cast<std::size_t>(buffer_size < 1 ? kDefaultBufferSize : buffer_size);
  auto subscription =
      std::make_shared<Subscription>(capacity, default_level, std::move(named), only_subject);
  const std::uint64_t id = Hub::Get().Add(subscription);
  // Runs at once when ctx has already ended. The subscription is not locked here: the callback
  // only removes it from the hub, and this thread still holds it.
  subscription->set_on_done(ctx.OnDone([id] { Hub::Get().Remove(id); }));
  base::CancelFunc cancel = [id] { Hub::Get().Remove(id); };
  return {subscription->queue(), std::move(cancel)};
}

namespace detail {

void DeliverToStreams(const Entry& entry) { Hub::Get().Deliver(entry); }

std::optional<Level> StreamLevelFor(std::string_view name) { return Hub::Get().LevelFor(name); }

}  // namespace detail
}  // namespace cv::logging
