// Registry: one runtime's components, made from the factory list and driven as a group: set up
// and started in factory order, stopped and cleaned up in reverse, reset, updated, asked for
// reports, status and queries, and handed the controller's calls for the methods they own.
//
// Threads: only the runtime's loop calls a Registry, so it has no lock. Every operation waits
// until the components concerned have run their events on their own loops; those waits have no
// limit and warn, "%s has not finished after %s", at every watchdog interval.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "logging/logger.h"
#include "pkg/runtime/component/component.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/registry_operations.h"
#include "pkg/runtime/component/watchdog.h"

namespace cv::component {

enum LifecycleState : std::int64_t {
  LifecycleCreated = 0,  // made by its factory; not (successfully) set up
  LifecycleSetUp = 1,    // set up, or stopped again after a start
  LifecycleStarted = 2,
  LifecycleCleanedUp = 3,  // its loop has ended
};

struct ComponentHandle {
  std::shared_ptr<ComponentAsync> component;
  ComponentId id = 0;  // of the factory that made it
  LifecycleState state = LifecycleCreated;
};

class Registry final : public RegistryOperations {
 public:
  Registry(const FactoryList& factories, Watchdog watchdog);
  // Cleans up what is set up and not cleaned up yet.
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::Error SetupComponents(std::shared_ptr<runshared::Context> context,
                              base::ChanPtr<std::string> state_changes,
                              base::ChanPtr<uplink::RPCAction> outbox) override;
  base::Error StartComponents() override;
  void StopComponents() override;
  void ResetAll() override;
  void CleanupComponents() override;
  void UpdateAll(std::shared_ptr<const msg::Request> request) override;
  void QueryAll() override;
  msg::Report GetReportFromAll() override;
  msg::Status GetStatusFromAll() override;
  void SetControllerTransportState(std::uint64_t connection_id, std::string_view state) override;
  DispatchResult DispatchUplinkRequest(const uplink::RPCRequest& request) override;
  void CancelUplinkRequest(std::uint64_t connection_id, std::string_view request_id) override;

  const std::vector<ComponentHandle>& Components() const { return components_; }

 private:
  using Owners = std::map<std::string, std::size_t, std::less<>>;  // method -> handle index

  base::Error CreateComponents(const std::shared_ptr<runshared::Context>& context);
  MethodRegistrar Registrar(Owners& owners, std::size_t index, std::string_view kind);
  // Posts one event per started component (post(component, completion)) and waits for all.
  void ForEachStarted(
      const EventType& type,
      const std::function<void(ComponentAsync&, std::shared_ptr<Completion>)>& post);
  void Await(Completion& completion, const EventType& type) const;
  DispatchResult DispatchOwnedRequest(const uplink::RPCRequest& request, const Owners& owners);

  const FactoryList& factories_;
  const Watchdog watchdog_;
  logging::Logger log_;  // the runtime's, once set up
  std::vector<ComponentHandle> components_;
  bool setup_attempted_ = false;
  bool cleaned_ = false;
  Owners method_owners_;
  Owners peer_owners_;
};

// A Registry over the process's factories with 10 s watchdog intervals.
std::unique_ptr<Registry> NewRegistry();
std::unique_ptr<Registry> NewRegistry(const FactoryList& factories, Watchdog watchdog = {});

}  // namespace cv::component
