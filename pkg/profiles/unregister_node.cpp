#include "pkg/profiles/unregister_node.h"

#include "base/result.h"
#include "pkg/runtime/runshared/registration_info.h"
#include "pkg/runtime/runshared/runtime_info.h"

namespace cv::profiles {
namespace {

bool UplinkReads(runtime::RuntimeAPI& runtime, const base::Context& ctx, std::string_view state) {
  base::Result<runshared::UplinkInfo> uplink = runtime.GetUplinkInfo(ctx);
  return uplink.ok() && uplink->state == state;
}

// Polls until the uplink reads "Registered" or the node is unregistered.
base::Error AwaitRegistrationCheckConnection(const base::Context& ctx,
                                             runtime::RuntimeAPI& runtime) {
  for (;;) {
    base::Result<runshared::RegistrationInfo> registration = runtime.GetRegistrationInfo(ctx);
    if (registration.ok() && !registration->is_registered) return {};
    if (UplinkReads(runtime, ctx, runshared::kUplinkStateRegistered)) return {};
    if (ctx.Wait(kUnregisterSwitchPoll)) return ctx.Err();
  }
}

}  // namespace

base::Error UnregisterNode(const base::Context& ctx, runtime::RuntimeAPI& runtime) {
  if (UplinkReads(runtime, ctx, runshared::kUplinkStateUp)) {
    CV_RETURN_IF_ERROR(runtime.Deactivate(ctx));
    base::Context wait_ctx = ctx;
    base::CancelFunc cancel = [] {};
    if (!ctx.Deadline())
      std::tie(wait_ctx, cancel) = base::WithTimeout(ctx, kUnregisterSwitchDeadline);
    base::Error err = AwaitRegistrationCheckConnection(wait_ctx, runtime);
    cancel();
    CV_RETURN_IF_ERROR(err);
  }
  return runtime.Unregister(ctx);
}

}  // namespace cv::profiles
