// ComponentBase<T>: ComponentCore with the component's persisted state, one record of type T in
// the JSON file named after the lower-cased state name plus ".json" in the runtime's state
// folder. T converts to and from base::Json and may declare Validate() and kHoldsSecrets
// (filestore/state_store.h). The state operations run on the component's loop or in its
// constructor, never at the same time, and take no lock.
//
// A component: class Dns : public ComponentBase<DnsState>, implementing Component's operations,
// made with MakeComponent<Dns>(args...).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/strings.h"
#include "pkg/filestore/state_store.h"
#include "pkg/runtime/component/component_core.h"

namespace cv::component {

template <class T>
class ComponentBase : public ComponentCore {
 public:
  // A copy of the current value.
  T State() const { return state_; }

  // Replaces and saves the value, then tells the runtime (without waiting: a full queue already
  // holds notices that the runtime reads after this save). A failed save is logged; the value
  // and the notice stay.
  void SetState(T value) {
    state_ = std::move(value);
    if (base::Error err = EnsureStateStore().Save(state_)) {
      log().Errorf("Error storing state: {}", err);
    }
    if (const base::ChanPtr<std::string>& notices = state_changed()) notices->TrySend(Name());
  }

  // Replaces and saves the value without logging it and without a notice; the save's error.
  base::Error PersistPrivateState(T value) {
    state_ = std::move(value);
    return EnsureStateStore().SavePrivate(state_);
  }

  // Deletes the file and returns to the default. A file that stays would return at the next
  // start, so a failed deletion is logged.
  T ResetState() {
    if (base::Error err = EnsureStateStore().Reset()) {
      log().Errorf("Error resetting state: {}", err);
    }
    state_ = default_state_;
    return state_;
  }

  // Reads the file into the current value when it holds a valid one (keys it lacks are zero,
  // not default); the current value either way.
  T LoadState() {
    if (std::optional<T> loaded = EnsureStateStore().Load()) state_ = std::move(*loaded);
    return state_;
  }

 protected:
  ComponentBase(std::shared_ptr<runshared::Context> context, std::string name, T default_state)
      : ComponentBase(std::move(context), name, name, std::move(default_state)) {}
  ComponentBase(std::shared_ptr<runshared::Context> context, std::string name,
                std::string_view logger_name, T default_state)
      : ComponentCore(std::move(context), std::move(name), logger_name),
        default_state_(default_state),
        state_(std::move(default_state)) {}

 private:
  void RenewStateStore() final { store_.emplace(NewStateStore()); }
  void ResetStoredState() final { ResetState(); }

  filestore::StateStore<T> NewStateStore() const {
    const filestore::RuntimePaths& paths = context().paths;
    const std::string file = base::ToLower(StateName()) + ".json";
    return filestore::StateStore<T>((std::filesystem::path(paths.state_dir) / file).string(),
                                    paths.read_file, paths.write_file, log());
  }
  filestore::StateStore<T>& EnsureStateStore() {
    if (!store_) store_.emplace(NewStateStore());
    return *store_;
  }

  const T default_state_;
  T state_;
  std::optional<filestore::StateStore<T>> store_;
};

// Builds the component, then starts its loop. The last owner's release cleans the component up
// unless the Registry did, and joins its threads; never release it on the component's loop.
template <class C, class... Args>
std::shared_ptr<C> MakeComponent(Args&&... args) {
  std::shared_ptr<C> component(new C(std::forward<Args>(args)...), [](C* c) {
    detail::LoopControl::ShutDown(*c);
    delete c;
  });
  detail::LoopControl::Start(*component);
  return component;
}

}  // namespace cv::component
