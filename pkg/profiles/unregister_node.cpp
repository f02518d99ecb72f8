#include "pkg/profiles/unregister_node.h"

#include "base/result.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/runtime/runshared/registration_info.h"

namespace cv::profiles {
namespace {

bool UplinkReads(runtime::RuntimeAPI& runtime, const base::Context& ctx, std::string_view state) {
  base::Result<runshared::UplinkInfo> uplink = runtime.GetUplinkInfo(ctx);
  return uplink.ok() && uplink->state == state;
}

// Up from the activation on: the uplink is on a full-mode connection or about to open one.
bool ConnectionUp(runtime::RuntimeAPI& runtime, const base::Context& ctx) {
  base::Result<runshared::ConnectionInfo> connection = runtime.GetConnectionInfo(ctx);
  return connection.ok() && connection->is_up;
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

// A failed unregistration leaves the node as it found it: connected. The caller's context may
// have ended; the runtime goes on connecting once it has taken the request, so a failure of the
// wait is not the caller's.
void RestoreConnection(runtime::RuntimeAPI& runtime) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kUnregisterSwitchDeadline);
  runtime.Activate(ctx).IgnoreError();  // see above
  cancel();
}

}  // namespace

base::Error UnregisterNode(const base::Context& ctx, runtime::RuntimeAPI& runtime) {
  if (!ConnectionUp(runtime, ctx)) return runtime.Unregister(ctx);
  CV_RETURN_IF_ERROR(runtime.Deactivate(ctx));
  base::Context wait_ctx = ctx;
  base::CancelFunc cancel = [] {};
  if (!ctx.Deadline())
    std::tie(wait_ctx, cancel) = base::WithTimeout(ctx, kUnregisterSwitchDeadline);
  base::Error err = AwaitRegistrationCheckConnection(wait_ctx, runtime);
  cancel();
  if (!err) err = runtime.Unregister(ctx);
  if (err) RestoreConnection(runtime);
  return err;
}

}  // namespace cv::profiles
