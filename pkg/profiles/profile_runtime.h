// A stored profile of multi-user mode together with its started runtime, and how it is built.
// The record changes only through the owning manager (under its cache's write lock); any thread
// may read it and call the runtime.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/profiles/profshared/context.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/uplink/websocket/websocket.h"
#include "pkg/utils/launch.h"

namespace cv::profiles {

class ProfileRuntime {
 public:
  // launch and api are the one runtime object; context may be null.
  ProfileRuntime(profshared::ProfileDBO dbo, std::string subject,
                 std::shared_ptr<runshared::Context> context,
                 std::shared_ptr<utils::LaunchAPI> launch,
                 std::shared_ptr<runtime::RuntimeAPI> api);

  profshared::ProfileDBO DBO() const;
  void SetDBO(profshared::ProfileDBO dbo);
  const std::string& Subject() const { return subject_; }
  const std::string& ID() const { return id_; }
  const std::shared_ptr<runshared::Context>& RuntimeContext() const { return context_; }
  runtime::RuntimeAPI& API() const { return *api_; }

  base::Error Start() { return launch_->Start(); }
  void Stop() { launch_->Stop(); }
  void WaitStopped() { launch_->WaitStopped(); }

  // The views with the in-use and active marks of the subject's context.
  base::Result<profshared::ProfileBrief> ProfileBrief(const base::Context& ctx,
                                                      const profshared::Context& pctx) const;
  base::Result<profshared::Profile> Profile(const base::Context& ctx,
                                            const profshared::Context& pctx) const;

 private:
  const std::string subject_;
  const std::string id_;
  const std::shared_ptr<runshared::Context> context_;
  const std::shared_ptr<utils::LaunchAPI> launch_;
  const std::shared_ptr<runtime::RuntimeAPI> api_;
  mutable base::Mutex dbo_mu_;
  profshared::ProfileDBO dbo_ GUARDED_BY(dbo_mu_);  // guarded by dbo_mu_
};

using ProfileRuntimePtr = std::shared_ptr<ProfileRuntime>;

// Builds and starts the runtime of a stored profile: its controller (the record's, else the
// configured one), the subject's paths for its id, port 0 (chosen from the node's serial); its
// uplinks dial as the options say (default: the platform layer's networking).
// "creating runtime context: %w", "creating runtime: %w", "starting runtime: %w".
base::Result<ProfileRuntimePtr> NewProfileRuntime(const profshared::Context& pctx,
                                                  const profshared::ProfileDBO& dbo,
                                                  const websocket::Options& uplink = {});

using NewProfileRuntimeFunc = std::function<base::Result<ProfileRuntimePtr>(
    const profshared::Context& pctx, const profshared::ProfileDBO& dbo)>;

}  // namespace cv::profiles
