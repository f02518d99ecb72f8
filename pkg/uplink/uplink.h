// Uplink: the controller connection as the runtime sees it. Apart from Stop, IsUp and
// RegisterObserver, the operations only post work to the uplink's own loop and return.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "pkg/msg/envelope_params.h"
#include "pkg/msg/report.h"
#include "pkg/msg/status.h"
#include "pkg/uplink/notification.h"
#include "pkg/uplink/rpc.h"

namespace cv::uplink {

class Uplink {
 public:
  virtual ~Uplink() = default;

  virtual void HandleRPCAction(RPCAction action) = 0;
  // True while the uplink's own state is "Up".
  virtual bool IsUp() const = 0;
  virtual void RegisterObserver(base::ChanPtr<Notification> queue) = 0;
  virtual void UnregisterObserver(const base::ChanPtr<Notification>& queue) = 0;
  // Sent only when it differs from the last report sent.
  virtual void SendReport(const msg::Report& report) = 0;
  virtual void SendStatus(const msg::Status& status) = 0;
  // mode is msg::kConnectionModeRegistrationCheck or msg::kConnectionModeFull; returns at once.
  virtual void Start(const msg::ConnectionMode& mode) = 0;
  virtual std::string State() const = 0;
  // Returns once the uplink has terminated.
  virtual void Stop(std::string_view reason) = 0;
  // The runtime's answer to a registration in "full" mode, once its components run.
  virtual void SystemReady(std::uint64_t connection_id, const msg::Report& report,
                           const msg::Status& status) = 0;
  virtual void Unregister() = 0;
};

}  // namespace cv::uplink
