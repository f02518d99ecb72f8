#include "pkg/runtime/component/osinfo/metrics.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace cv::component::osinfo {
namespace {

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(" \t", start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return fields;
}

}  // namespace

std::optional<CpuTotals> ParseCpuTotals(std::string_view stat) {
  std::optional<CpuTotals> found;
  while (!stat.empty()) {
    const std::size_t end = stat.find('\n');
    const std::string_view line = stat.substr(0, end);
    stat = end == std::string_view::npos ? std::string_view() : stat.substr(end + 1);
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.empty() || fields[0] != "cpu") continue;
    // A second total line is not a machine total.
    if (found || fields.size() < 5) return std::nullopt;
    CpuTotals totals;
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const std::optional<std::uint64_t> value = Number(fields[i]);
      if (!value) return std::nullopt;
      totals.total += *value;
      // Fields 4 and 5 are idle and iowait.
      if (i != 4 && i != 5) totals.busy += *value;
    }
    found = totals;
  }
  return found;
}

std::optional<Memory> ParseMeminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    const std::vector<std::string_view> fields = Fields(meminfo.substr(0, end));
    meminfo = end == std::string_view::npos ? std::string_view() : meminfo.substr(end + 1);
    if (fields.size() < 2) continue;
    if (fields[0] == "MemTotal:") total = Number(fields[1]);
    if (fields[0] == "MemAvailable:") available = Number(fields[1]);
  }
  if (!total || !available || *available > *total) return std::nullopt;
  return Memory{.total_bytes = *total * 1024, .used_bytes = (*total - *available) * 1024};
}

std::optional<std::uint64_t> ParseUptime(std::string_view uptime) {
  const std::vector<std::string_view> fields = Fields(uptime.substr(0, uptime.find('\n')));
  if (fields.empty()) return std::nullopt;
  return Number(fields[0].substr(0, fields[0].find('.')));
}

std::optional<Disk> DiskOf(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return Disk{.total_bytes = st.f_blocks * unit, .used_bytes = (st.f_blocks - st.f_bfree) * unit};
}

std::optional<std::string> ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<float> CpuSampler::Sample(std::string_view stat) {
  const std::optional<CpuTotals> now = ParseCpuTotals(stat);
  if (!now || now->total <= previous_.total || now->busy < previous_.busy) return std::nullopt;
  const float use = static_cast<float>(now->busy - previous_.busy) /
                    static_cast<float>(now->total - previous_.total);
  previous_ = *now;
  return use;
}

}  // namespace cv::component::osinfo
