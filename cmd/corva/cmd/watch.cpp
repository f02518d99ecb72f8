#include "cmd/corva/cmd/watch.h"

#include <chrono>

#include "cmd/corva/cmd/terminal.h"
#include "cmd/corva/cmd/usage_error.h"

namespace cv::corva {

base::Error LeaveWatchScreen(const Writer& out) { return out.Write(kLeaveWatchScreen); }

base::Error RunWatchableView(const base::Context& ctx, const Writer& out, bool watch,
                             const RenderStep& render) {
  if (!watch) return render(ctx);
  if (!IsTerminalWriter(out)) return NewUsageError("--watch requires terminal output");
  CV_RETURN_IF_ERROR(out.Write(kEnterWatchScreen));
  base::Error err;
  for (;;) {
    err = out.Write(kRedrawWatchScreen);
    if (!err) err = render(ctx);
    if (err) break;
    if (ctx.Wait(std::chrono::seconds(1))) {
      err = ctx.Err();
      break;
    }
  }
  // The view's own error matters more than one of restoring the screen.
  LeaveWatchScreen(out).IgnoreError();
  return err;
}

}  // namespace cv::corva
