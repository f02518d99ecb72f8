#include "logging/level_state.h"

#include <set>

#include "base/mutex.h"
#include "logging/snapshot.h"

namespace cv::logging {
namespace {

// An immutable override set; replaced whole on every change.
struct OverrideState {
  LevelMap levels;
  Level minimum = kFatalLevel;  // lowest overridden level, fatal when there is none
};

std::shared_ptr<const OverrideState> EmptyOverrides() {
  static const auto* empty =
      new std::shared_ptr<const OverrideState>(std::make_shared<const OverrideState>());
  return *empty;
}

std::shared_ptr<const OverrideState> NewOverrideState(const LevelMap& levels) {
  auto state = std::make_shared<OverrideState>();
  for (const auto& [name, level] : levels) {
    if (name.empty()) continue;
    state->levels.emplace(name, level);
    state->minimum = std::min(state->minimum, level);
  }
  if (state->levels.empty()) return EmptyOverrides();
  return state;
}

class LevelRegistry {
 public:
  static LevelRegistry& Get() {
    static auto* registry = new LevelRegistry();  // never destroyed: loggers outlive statics
    return *registry;
  }

  Level global() const { return Level(static_cast<std::int8_t>(global_.load())); }

  void SetGlobal(Level level) {
    base::MutexLock change(change_mu_);
    global_.store(level.Get());
    RefreshLocked();
  }

  // Copies the current overrides, lets edit change the copy, publishes and refreshes; one change
  // at a time so that concurrent changes never lose one another.
  void ChangeOverrides(const std::function<void(LevelMap&)>& edit) {
    base::MutexLock change(change_mu_);
    LevelMap levels = overrides_.Load()->levels;
    edit(levels);
    overrides_.Store(NewOverrideState(levels));
    RefreshLocked();
  }

  LevelMap overrides() const { return overrides_.Load()->levels; }

  std::shared_ptr<detail::NameState> Acquire(std::string_view name) {
    {
      base::ReaderLock lock(names_mu_);
      if (auto it = states_.find(name); it != states_.end()) return it->second;
    }
    // Created under the exclusive lock: a refresh walks the states under the shared lock after
    // publishing, so a state either sees the new levels here or is refreshed by that walk.
    base::MutexLock lock(names_mu_);
    auto [it, inserted] = states_.try_emplace(std::string(name));
    if (inserted) it->second = std::make_shared<detail::NameState>(Effective(name));
    return it->second;
  }

  void Register(const std::vector<std::string>& names) {
    base::MutexLock lock(names_mu_);
    for (const std::string& name : names) {
      if (!name.empty()) registered_.insert(name);
    }
  }

  std::vector<std::string> AllNames() const {
    std::set<std::string> names;
    {
      base::ReaderLock lock(names_mu_);
      names.insert(registered_.begin(), registered_.end());
      for (const auto& entry : states_) names.insert(entry.first);
    }
    for (const auto& entry : overrides_.Load()->levels) names.insert(entry.first);
    names.erase("");
    return {names.begin(), names.end()};
  }

 private:
  LevelRegistry() : overrides_(EmptyOverrides()) {}

  Level Effective(std::string_view name) const {
    const std::shared_ptr<const OverrideState> overrides = overrides_.Load();
    if (auto it = overrides->levels.find(std::string(name)); it != overrides->levels.end()) {
      return it->second;
    }
    return global();
  }

  void RefreshLocked() REQUIRES(change_mu_) {
    base::ReaderLock lock(names_mu_);
    for (const auto& [name, state] : states_) state->level.store(Effective(name).Get());
  }

  std::atomic<std::int32_t> global_{kInfoLevel.Get()};
  detail::Snapshot<OverrideState> overrides_;
  // One writer of global_ and overrides_ at a time; readers load them without it.
  base::Mutex change_mu_;

  mutable base::SharedMutex names_mu_;
  std::map<std::string, std::shared_ptr<detail::NameState>, std::less<>> states_
      GUARDED_BY(names_mu_);
  std::set<std::string, std::less<>> registered_ GUARDED_BY(names_mu_);
};

}  // namespace

void SetLevel(Level level) { LevelRegistry::Get().SetGlobal(level); }

Level GetLevel() { return LevelRegistry::Get().global(); }

void SetLevelOverride(std::string_view name, Level level) {
  if (name.empty()) return;
  LevelRegistry::Get().ChangeOverrides(
      [&](LevelMap& levels) { levels.insert_or_assign(std::string(name), level); });
}

void ClearLevelOverride(std::string_view name) {
  if (name.empty()) return;
  LevelRegistry::Get().ChangeOverrides([&](LevelMap& levels) { levels.erase(std::string(name)); });
}

LevelMap GetLevelOverrides() { return LevelRegistry::Get().overrides(); }

void RegisterLoggerNames(const std::vector<std::string>& names) {
  LevelRegistry::Get().Register(names);
}

std::vector<std::string> GetAllLoggerNames() { return LevelRegistry::Get().AllNames(); }

namespace detail {

std::shared_ptr<NameState> AcquireNameState(std::string_view name) {
  return LevelRegistry::Get().Acquire(name);
}

void ReplaceLevelOverrides(const LevelMap& overrides) {
  LevelRegistry::Get().ChangeOverrides([&](LevelMap& levels) { levels = overrides; });
}

}  // namespace detail
}  // namespace cv::logging
