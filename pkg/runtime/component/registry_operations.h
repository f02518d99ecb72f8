// What a profile runtime does with its components. The component Registry implements it; the
// runtime holds it through this interface so its tests can drive a recording fake. Every
// operation is called only from the runtime's own loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request.h"
#include "pkg/msg/status.h"
#include "pkg/uplink/rpc.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::runshared {
class Context;
}

namespace cv::component {

// (dispatched, error): dispatched is false when no started component owns the method.
using DispatchResult = std::pair<bool, std::optional<uplink::RPCError>>;

class RegistryOperations {
 public:
  virtual ~RegistryOperations() = default;

  // Creates and sets up one component per registered factory, in factory order. The components
  // announce state saves on state_changes and put replies and outbound calls on outbox.
  virtual base::Error SetupComponents(std::shared_ptr<runshared::Context> context,
                                      base::ChanPtr<std::string> state_changes,
                                      base::ChanPtr<uplink::RPCAction> outbox) = 0;
  virtual base::Error StartComponents() = 0;
  virtual void StopComponents() = 0;
  virtual void ResetAll() = 0;
  virtual void CleanupComponents() = 0;

  // Each returns once every started component has handled the call.
  virtual void UpdateAll(std::shared_ptr<const msg::Request> request) = 0;
  virtual void QueryAll() = 0;
  virtual msg::Report GetReportFromAll() = 0;
  virtual msg::Status GetStatusFromAll() = 0;

  virtual void SetControllerTransportState(std::uint64_t connection_id,
                                           std::string_view state) = 0;
  virtual DispatchResult DispatchUplinkRequest(const uplink::RPCRequest& request) = 0;
  virtual void CancelUplinkRequest(std::uint64_t connection_id, std::string_view request_id) = 0;
};

}  // namespace cv::component
