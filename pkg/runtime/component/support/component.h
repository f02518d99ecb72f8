// The support component "Support": the runtime's SupportService. A support request goes to the
// controller as the call "SupportDiagnostics" over the component's own uplink calls, within
// 30 s; every failure is a runshared::SupportError. The service runs on the caller's thread, any
// number at once; the component keeps no state and logs nothing.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/msg/conventions.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/empty_state.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/runshared/services/support_service.h"

namespace cv::component::support {

inline constexpr std::string_view kMethodSupportDiagnostics = "SupportDiagnostics";
inline constexpr base::Duration kDeliveryTimeout = std::chrono::seconds(30);

// The parameters of "SupportDiagnostics", in key order; "title", "customerEmail" and "text" are
// left out when empty, "report" is null without one.
msg::RawMessage SupportDiagnosticsParams(const runshared::SupportRequest& request);

// The SupportError of a failed call: by how the call's context ended when it did (the uplink
// answers an ended call with an error of its own), else by err (the controller's RPCError or
// another failure), which stays the cause.
base::Error MapDeliveryError(const base::Context& call, const base::Error& err);

class Component final : public ComponentBase<EmptyState>,
                        public runshared::SupportService,
                        public std::enable_shared_from_this<Component> {
 public:
  // cv::component::Component.
  void Cleanup() override;
  base::Error Setup() override;

  // runshared::SupportService.
  base::Result<runshared::SupportSubmission> SendSupportDiagnostics(
      const base::Context& ctx, const runshared::SupportRequest& request) override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  explicit Component(std::shared_ptr<runshared::Context> context);
};

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context);

// Registers "Support" with no predecessors.
base::Error Register(FactoryList& factories);

}  // namespace cv::component::support
