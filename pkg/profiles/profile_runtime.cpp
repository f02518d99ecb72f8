#include "pkg/profiles/profile_runtime.h"

#include <fmt/format.h>

#include <utility>

#include "base/mutex.h"
#include "pkg/profiles/single_user_manager.h"
#include "pkg/runtime/component/registry.h"
#include "pkg/runtime/runtime.h"
#include "pkg/uplink/websocket/websocket.h"

namespace cv::profiles {

ProfileRuntime::ProfileRuntime(profshared::ProfileDBO dbo, std::string subject,
                               std::shared_ptr<runshared::Context> context,
                               std::shared_ptr<utils::LaunchAPI> launch,
                               std::shared_ptr<runtime::RuntimeAPI> api)
    : subject_(std::move(subject)),
      id_(dbo.id),
      context_(std::move(context)),
      launch_(std::move(launch)),
      api_(std::move(api)),
      dbo_(std::move(dbo)) {}

profshared::ProfileDBO ProfileRuntime::DBO() const {
  base::MutexLock lock(dbo_mu_);
  return dbo_;
}

void ProfileRuntime::SetDBO(profshared::ProfileDBO dbo) {
  base::MutexLock lock(dbo_mu_);
  dbo_ = std::move(dbo);
}

base::Result<profshared::ProfileBrief> ProfileRuntime::ProfileBrief(
    const base::Context& ctx, const profshared::Context& pctx) const {
  const profshared::ProfileDBO dbo = DBO();
  return profshared::NewProfileBrief(ctx, api_.get(), dbo.id, dbo.name,
                                     pctx.IsUsedProfileID(dbo.id), pctx.IsActiveProfileID(dbo.id));
}

base::Result<profshared::Profile> ProfileRuntime::Profile(const base::Context& ctx,
                                                          const profshared::Context& pctx) const {
  const profshared::ProfileDBO dbo = DBO();
  return profshared::NewProfile(ctx, api_.get(), subject_, dbo.id, dbo.name, dbo.controller,
                                pctx.IsUsedProfileID(dbo.id), pctx.IsActiveProfileID(dbo.id));
}

base::Result<ProfileRuntimePtr> NewProfileRuntime(const profshared::Context& pctx,
                                                  const profshared::ProfileDBO& dbo,
                                                  const websocket::Options& uplink) {
  const std::string controller =
      dbo.controller.empty() ? pctx.SystemCfg().controller : dbo.controller;
  base::Result<std::shared_ptr<runshared::Context>> context =
      runshared::NewContext(pctx.Subject(), dbo.id, dbo.name, controller, /*port=*/0,
                            pctx.SystemCfg(), pctx.Paths().RuntimePaths(dbo.id));
  if (!context.ok()) return base::Errorf("creating runtime context: {}", context.error());

  runtime::RuntimeOptions options;
  options.registry =
      std::make_shared<component::Registry>(SystemComponentFactories(), component::Watchdog{});
  options.uplink_factory = [uplink](const std::string& base_url,
                                    std::shared_ptr<runshared::Context> uplink_context,
                                    logging::Logger log) {
    return websocket::New(base_url, std::move(uplink_context), std::move(log), uplink);
  };
  std::shared_ptr<runtime::Runtime> made = runtime::New(*context, std::move(options));
  if (base::Error err = made->Start()) return base::Errorf("starting runtime: {}", err);
  return std::make_shared<ProfileRuntime>(dbo, pctx.Subject(), *context, made, made);
}

}  // namespace cv::profiles
