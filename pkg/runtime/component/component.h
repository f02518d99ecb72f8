// The two faces of a runtime component. Component is what each component implements: its own
// lifecycle and data work, always run on the component's loop, one call at a time. ComponentAsync
// is what the Registry drives from the runtime's thread; ComponentCore provides all of it, so a
// component never implements it itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request.h"
#include "pkg/msg/status.h"
#include "pkg/runtime/component/events.h"
#include "pkg/runtime/component/watchdog.h"
#include "pkg/uplink/rpc.h"

namespace cv::component {

class Component {
 public:
  virtual ~Component() = default;

  // Also runs on components whose Setup failed or never ran.
  virtual void Cleanup() = 0;
  // Fills this component's sections of a report or status that other components fill too.
  virtual void GetReport(msg::Report& report) = 0;
  virtual void GetStatus(msg::Status& status) = 0;
  // The runtime's periodic query.
  virtual void Query() = 0;
  // Runs after the base has put the state back to its default.
  virtual void Reset() = 0;
  virtual base::Error Setup() = 0;
  virtual base::Error Start() = 0;
  // Runs after the base has stopped serving calls; also after a failed Start.
  virtual void Stop() = 0;
  // Reads this component's sections of the controller's request.
  virtual void Update(const msg::Request& request) = 0;
};

// Claims a controller or node-to-node method for the component being set up.
using MethodRegistrar = std::function<base::Error(std::string_view method)>;

// What ties a component to its runtime, handed over right before its Setup.
struct Binding {
  base::ChanPtr<std::string> state_changed;  // the runtime's notices of saved states
  base::ChanPtr<uplink::RPCAction> outbox;   // replies and own calls, read by the runtime
  MethodRegistrar register_method;
  MethodRegistrar register_peer;
  Watchdog watchdog;  // paces the warnings of the component's unlimited waits
};

class ComponentAsync {
 public:
  virtual ~ComponentAsync() = default;

  // Withdraws one controller request; does not use the loop.
  virtual void CancelUplinkRequest(const uplink::RPCCancellation& cancellation) = 0;
  // Runs Cleanup and waits for the loop to end; posts after it complete at once.
  virtual void CleanupAsync() = 0;
  // The non-waiting posts: the caller has counted the event in completion already.
  virtual void GetReportAsync(std::shared_ptr<ReportCollection> report,
                              std::shared_ptr<Completion> completion) = 0;
  virtual void GetStatusAsync(std::shared_ptr<StatusCollection> status,
                              std::shared_ptr<Completion> completion) = 0;
  virtual void QueryAsync(std::shared_ptr<Completion> completion) = 0;
  virtual void ResetAsync(std::shared_ptr<Completion> completion) = 0;
  // The controller connection's id and state word; does not use the loop.
  virtual void SetUplinkTransportState(std::uint64_t connection_id, std::string_view state) = 0;
  // The waiting posts: they return once the event has run, with its error.
  virtual base::Error SetupAsync() = 0;
  virtual base::Error StartAsync() = 0;
  virtual void StopAsync() = 0;
  virtual void UpdateAsync(std::shared_ptr<const msg::Request> request,
                           std::shared_ptr<Completion> completion) = 0;
  virtual void UplinkRequestAsync(const uplink::RPCRequest& request,
                                  std::shared_ptr<Completion> completion) = 0;
  // For the Registry only, on the runtime's thread, right before SetupAsync.
  virtual void Init(Binding binding) = 0;
};

}  // namespace cv::component
