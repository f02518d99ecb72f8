// The system API of the local API server and the diagnostics: health, system information and
// the log levels, read and changed while the process runs. System holds an immutable copy of the
// configuration; every operation may run on any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "pkg/sysshared/sysshared.h"
#include "pkg/system/system_cfg.h"

namespace cv::system {

class SystemAPI {
 public:
  virtual ~SystemAPI() = default;
  virtual base::Result<sysshared::Health> GetHealth(const base::Context& ctx) = 0;
  virtual base::Result<sysshared::SystemConfig> GetSystemConfig(const base::Context& ctx) = 0;
  virtual base::Result<sysshared::SystemInfo> GetSystemInfo(const base::Context& ctx) = 0;
  // Applies the update in order (the global level first) and answers GetSystemConfig. The first
  // invalid item ends the update with its error; changes made before it stay in force.
  virtual base::Result<sysshared::SystemConfig> UpdateSystemConfig(
      const base::Context& ctx, const sysshared::UpdateSystemConfig& update) = 0;
};

class System final : public SystemAPI {
 public:
  // Also registers the system's logger names with the logging library.
  explicit System(SystemCfg cfg);

  base::Result<sysshared::Health> GetHealth(const base::Context& ctx) override;
  base::Result<sysshared::SystemConfig> GetSystemConfig(const base::Context& ctx) override;
  base::Result<sysshared::SystemInfo> GetSystemInfo(const base::Context& ctx) override;
  base::Result<sysshared::SystemConfig> UpdateSystemConfig(
      const base::Context& ctx, const sysshared::UpdateSystemConfig& update) override;

 private:
  const SystemCfg cfg_;
};

// Installs a System holding a copy of cfg as the process-wide SystemAPI. The daemon calls it
// once logging is configured and before the profiles manager is made.
void Init(const SystemCfg& cfg);
// The SystemAPI installed by Init; null before.
std::shared_ptr<SystemAPI> API();

// The length of the longest of the system's logger names, for the log line's name column. Also
// registers the names with the logging library.
int LoggerNameWidth();

// The names of this build's operating system and architecture ("linux"; "amd64", "arm64", ...).
std::string_view OSName();
std::string_view ArchName();

}  // namespace cv::system
