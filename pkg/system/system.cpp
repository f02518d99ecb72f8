#include "pkg/system/system.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "logging/config.h"

// The maker's documentation site for the agent; a build setting (CV_DOCS_BASE_URL in CMake).
#ifndef CV_DOCS_BASE_URL
#error "CV_DOCS_BASE_URL must be defined by the build"
#endif

namespace cv::system {
namespace {

constexpr std::array<std::string_view, 31> kLoggerNames = {
    "API",      "Conn",    "DNS",     "Debug", "Direct",   "Discovery", "Events", "Firewall",
    "Init",     "L4GW",    "Masq",    "Mux",   "Network",  "Nodes",     "OS",     "Profiles",
    "Relay",    "Routing", "Runtime", "STUN",  "Security", "Setup",     "Status", "UdpConn",
    "Underlay", "Upgrade", "Uplink",  "WG",    "WLAN",     "WebProxy",  "WebUI",
};

void RegisterSystemLoggerNames() {
  static std::once_flag once;
  std::call_once(once, [] {
    logging::RegisterLoggerNames(
        std::vector<std::string>(kLoggerNames.begin(), kLoggerNames.end()));
  });
}

// The operating system and architecture names that reports carry.
constexpr char kOS[] = "linux";
#if defined(__x86_64__)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__i386__)
constexpr char kArch[] = "386";
#elif defined(__arm__)
constexpr char kArch[] = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr char kArch[] = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kArch[] = "ppc64le";
#elif defined(__s390x__)
constexpr char kArch[] = "s390x";
#else
#error "unknown architecture: add its Go name"
#endif

const base::Error kInvalidLogLevel = base::Error::New("invalid log level");
const base::Error kEmptyLoggerName = base::Error::New("logger name must not be empty");
const base::Error kLogLevelRequired = base::Error::New("log level is required");

base::Error ApplyOverride(const std::string& name, const std::optional<std::string>& level) {
  if (base::TrimSpace(name).empty()) return kEmptyLoggerName;
  if (!level) {
    logging::ClearLevelOverride(name);
    return {};
  }
  std::string_view text = base::TrimSpace(*level);
  if (text.empty()) return kLogLevelRequired;
  base::Result<logging::Level> parsed = logging::ParseLevel(text);
  if (!parsed.ok()) return kInvalidLogLevel;
  logging::SetLevelOverride(name, *parsed);
  return {};
}

struct Installed {
  base::Mutex mu;
  std::shared_ptr<SystemAPI> api GUARDED_BY(mu);
};

Installed& ProcessAPI() {
  static auto* installed = new Installed();  // never destroyed: readers may run until exit
  return *installed;
}

}  // namespace

System::System(SystemCfg cfg) : cfg_(std::move(cfg)) { RegisterSystemLoggerNames(); }

base::Result<sysshared::Health> System::GetHealth(const base::Context&) {
  return sysshared::Health{base::Time::Now().UTC(), cfg_.version, true};
}

base::Result<sysshared::SystemInfo> System::GetSystemInfo(const base::Context&) {
  const std::string docs = CV_DOCS_BASE_URL + cfg_.version;
  sysshared::Links links{docs + "/docs/credits", docs + "/docs/cve-report",
                         docs + "/docs/release-notes", cfg_.ctrl_socket_url};
  return sysshared::SystemInfo{cfg_.version, kOS, kArch, std::move(links), cfg_.multi_user};
}

base::Result<sysshared::SystemConfig> System::GetSystemConfig(const base::Context&) {
  sysshared::SystemConfig config;
  config.log_level = logging::GetLevel().String();
  for (const auto& [name, level] : logging::GetLevelOverrides()) {
    config.logger_levels[name] = level.String();
  }
  config.registered_loggers = logging::GetAllLoggerNames();
  return config;
}

base::Result<sysshared::SystemConfig> System::UpdateSystemConfig(
    const base::Context& ctx, const sysshared::UpdateSystemConfig& update) {
  if (update.log_level) {
    // Unlike override values the global level is not trimmed.
    base::Result<logging::Level> level = logging::ParseLevel(*update.log_level);
    if (!level.ok()) return kInvalidLogLevel;
    logging::SetLevel(*level);
  }
  for (const auto& [name, level] : update.logger_levels) {
    CV_RETURN_IF_ERROR(ApplyOverride(name, level));
  }
  return GetSystemConfig(ctx);
}

void Init(const SystemCfg& cfg) {
  auto api = std::make_shared<System>(cfg);
  Installed& installed = ProcessAPI();
  base::MutexLock lock(installed.mu);
  installed.api = std::move(api);
}

std::shared_ptr<SystemAPI> API() {
  Installed& installed = ProcessAPI();
  base::MutexLock lock(installed.mu);
  return installed.api;
}

int LoggerNameWidth() {
  RegisterSystemLoggerNames();
  std::size_t width = 0;
  for (std::string_view name : kLoggerNames) width = std::max(width, name.size());
  return static_cast<int>(width);
}

std::string_view OSName() { return kOS; }
std::string_view ArchName() { return kArch; }

}  // namespace cv::system
