// The machine's measurements for the status: processor use between two samples of /proc/stat,
// memory from /proc/meminfo (used is MemTotal - MemAvailable), the space of the volume of "/"
// and the uptime from /proc/uptime. The parsers take the files' text; a text they cannot read
// gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::component::osinfo {

// The "cpu" line of /proc/stat: all jiffies, and those not idle (idle and iowait count as idle).
struct CpuTotals {
  std::uint64_t total = 0;
  std::uint64_t busy = 0;
};
std::optional<CpuTotals> ParseCpuTotals(std::string_view stat);

struct Memory {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};
std::optional<Memory> ParseMeminfo(std::string_view meminfo);

// Whole seconds since the machine started.
std::optional<std::uint64_t> ParseUptime(std::string_view uptime);

struct Disk {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};
std::optional<Disk> DiskOf(const std::string& path);

// The whole text of a file under /proc; nothing when it cannot be read.
std::optional<std::string> ReadProcFile(const std::string& path);

// The use of all processors since the previous sample, as a fraction; the first sample measures
// from the machine's start. Used by one thread.
class CpuSampler {
 public:
  std::optional<float> Sample(std::string_view stat);

 private:
  CpuTotals previous_;
};

}  // namespace cv::component::osinfo
