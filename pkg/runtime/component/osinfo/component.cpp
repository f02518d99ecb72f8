#include "pkg/runtime/component/osinfo/component.h"

#include <sys/utsname.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/strings.h"
#include "pkg/ping/pinger.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::osinfo {

std::string_view BuildArch() {
#if defined(__x86_64__)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && \
    defined(__AVX512DQ__) && defined(__AVX512VL__)
  return "amd64-v4";
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
  return "amd64-v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__) && defined(__SSSE3__)
  return "amd64-v2";
#else
  return "amd64";
#endif
#elif defined(__aarch64__)
  return "arm64";
#else
  return "";
#endif
}

std::string SystemName() {
  struct utsname name;
  if (::uname(&name) != 0) return "";
  return base::ToLower(name.sysname);
}

Component::Component(std::shared_ptr<runshared::Context> context)
    : ComponentBase(std::move(context), "OS", EmptyState()) {}

base::Error Component::Start() {
  if (!link_checker_) {
    link_checker_ = std::make_unique<LinkChecker>(
        "Controller", ping::HostOf(context().runtime_cfg.controller), log());
  }
  return {};
}

void Component::Stop() {
  if (link_checker_) link_checker_->Close();
  link_checker_.reset();
}

void Component::GetReport(msg::Report& report) {
  report.os = msg::OsReport{.name = SystemName(), .arch = std::string(BuildArch())};
  if (!report.software) report.software.emplace();
  if (!report.software->images) report.software->images.emplace();
  report.software->images->push_back({.program = std::string(msg::kProgramAgent),
                                      .image = "",
                                      .version = context().system_cfg.version});
}

void Component::GetStatus(msg::Status& status) {
  if (!status.os) status.os.emplace();
  msg::OsStatus& os = *status.os;
  if (std::optional<std::string> stat = ReadProcFile("/proc/stat")) {
    if (std::optional<float> use = cpu_.Sample(*stat)) os.cpu_usage = *use;
  }
  if (std::optional<std::string> meminfo = ReadProcFile("/proc/meminfo")) {
    if (std::optional<Memory> memory = ParseMeminfo(*meminfo)) {
      os.ram_total_mb = static_cast<float>(memory->total_bytes >> 20);
      os.ram_used_mb = static_cast<float>(memory->used_bytes >> 20);
    }
  }
  if (std::optional<Disk> disk = DiskOf("/")) {
    os.disk_total_mb = static_cast<float>(disk->total_bytes >> 20);
    os.disk_used_mb = static_cast<float>(disk->used_bytes >> 20);
  }
  if (link_checker_ && link_checker_->Status()) {
    os.net_uplink_latency = static_cast<float>(link_checker_->Latency() * 1000);
  }
  if (std::optional<std::string> text = ReadProcFile("/proc/uptime")) {
    if (std::optional<std::uint64_t> uptime = ParseUptime(*text)) os.uptime = *uptime;
  }
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context) {
  return MakeComponent<Component>(std::move(context));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("OS", {},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::osinfo
