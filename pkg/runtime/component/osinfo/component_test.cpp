#include "pkg/runtime/component/osinfo/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/osinfo/metrics.h"
#include "pkg/runtime/component/testing_util.h"
#include "tests/lab/command.h"

namespace cv::component::osinfo {
namespace {

using ::testing::ElementsAre;

TEST(MetricsTest, Parsers) {
  const std::string stat =
      "cpu  100 5 20 800 50 3 2 10 7 0\n"
      "cpu0 50 2 10 400 25 1 1 5 3 0\n"
      "intr 1 2 3\n";
  const std::optional<CpuTotals> cpu = ParseCpuTotals(stat);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->total, 990u);  // the first eight fields: guest time is inside user time
  EXPECT_EQ(cpu->busy, 140u);
  EXPECT_FALSE(ParseCpuTotals("cpu0 1 2 3 4 5\n"));
  EXPECT_FALSE(ParseCpuTotals("cpu 1 2 3 4\ncpu 1 2 3 4\n"));
  EXPECT_FALSE(ParseCpuTotals("cpu 1 x 3 4 5\n"));

  const std::optional<Memory> memory =
      ParseMeminfo("MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    4096000 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 16384000ull * 1024);
  EXPECT_EQ(memory->used_bytes, (16384000ull - 4096000ull) * 1024);
  EXPECT_FALSE(ParseMeminfo("MemTotal: 100 kB\n"));

  EXPECT_EQ(ParseUptime("12345.67 54321.00\n"), 12345u);
  EXPECT_FALSE(ParseUptime(""));
}

TEST(MetricsTest, CpuUseBetweenSamples) {
  CpuSampler sampler;
  EXPECT_FLOAT_EQ(*sampler.Sample("cpu 10 0 10 80 0 0 0 0\n"), 0.2f);
  EXPECT_FLOAT_EQ(*sampler.Sample("cpu 60 0 10 130 0 0 0 0\n"), 0.5f);
  EXPECT_FALSE(sampler.Sample("cpu 60 0 10 130 0 0 0 0\n"));  // no time passed
  EXPECT_FALSE(sampler.Sample("garbage"));
}

class OsComponentTest : public testing::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    if (IsSkipped()) return;
    component_ = NewComponent(context_);
    driver_.emplace(component_);
    ASSERT_FALSE(component_->SetupAsync());
  }
  void TearDown() override { driver_.reset(); }

  std::shared_ptr<Component> component_;
  std::optional<testing::Driver> driver_;
};

TEST_F(OsComponentTest, ReportAddsTheAgentImageOnceBesideOthers) {
  msg::Report shared;
  shared.os = msg::OsReport{.name = "old", .arch = "old"};
  shared.software.emplace();
  shared.software->images = {{{.program = "os", .image = "", .version = "1.0"}}};
  const msg::Report report = driver_->Report(shared);
  ASSERT_TRUE(report.os);
  EXPECT_EQ(report.os->name, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(report.os->arch.substr(0, 5), "amd64");
#endif
  ASSERT_TRUE(report.software && report.software->images);
  EXPECT_THAT(*report.software->images,
              ElementsAre(msg::Image{.program = "os", .image = "", .version = "1.0"},
                          msg::Image{.program = "agent", .image = "", .version = ""}));
  const msg::Report alone = driver_->Report();
  ASSERT_TRUE(alone.software && alone.software->images);
  EXPECT_EQ(alone.software->images->size(), 1u);
}

TEST_F(OsComponentTest, StatusFieldsMatchTheSystem) {
  const msg::Status status = driver_->Status();
  ASSERT_TRUE(status.os);
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t total_kb = 0;
  meminfo >> key >> total_kb;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(status.os->ram_total_mb, static_cast<float>(total_kb >> 10));
  EXPECT_GT(status.os->ram_used_mb, 0);
  EXPECT_LE(status.os->ram_used_mb, status.os->ram_total_mb);
  struct statvfs st;
  ASSERT_EQ(::statvfs("/", &st), 0);
  EXPECT_EQ(status.os->disk_total_mb,
            static_cast<float>((static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize) >> 20));
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  EXPECT_NEAR(static_cast<double>(status.os->uptime), uptime, 2);
  EXPECT_GE(status.os->cpu_usage, 0);
  EXPECT_LE(status.os->cpu_usage, 1);
  // Not started: no link checker, so no latency.
  EXPECT_EQ(status.os->net_uplink_latency, 0);
  EXPECT_EQ(base::Json(*status.os).contains("netUplinkLatency"), false);
}

// What Python reads of the same sources: memory total and used (MemTotal - MemAvailable) and
// the volume of "/" in MiB, and the whole seconds of uptime.
constexpr const char* kPythonMetrics = R"(
import os
mem = {line.split(':')[0]: int(line.split()[1]) for line in open('/proc/meminfo')}
st = os.statvfs('/')
up = float(open('/proc/uptime').read().split()[0])
print(mem['MemTotal'] >> 10, (mem['MemTotal'] - mem['MemAvailable']) >> 10,
      (st.f_blocks * st.f_frsize) >> 20, ((st.f_blocks - st.f_bfree) * st.f_frsize) >> 20, int(up))
)";

std::array<double, 5> PythonMetrics() {
  base::Result<std::string> out = lab::RunChecked({"/usr/bin/python3", "-c", kPythonMetrics});
  EXPECT_TRUE(out.ok()) << out.error().Message();
  std::array<double, 5> values{};
  if (out.ok())
    std::istringstream(*out) >> values[0] >> values[1] >> values[2] >> values[3] >> values[4];
  return values;
}

TEST_F(OsComponentTest, StatusFieldsMatchPythonsReading) {
  const std::array<double, 5> before = PythonMetrics();
  const msg::Status status = driver_->Status();
  const std::array<double, 5> after = PythonMetrics();
  ASSERT_TRUE(status.os);
  // Totals do not move; what is used may, so it lies between the two readings (with room for
  // a busy machine's swings, far below the page cache or the reserved blocks a wrong formula
  // would add).
  auto between = [&](std::size_t i, double value, double slack) {
    EXPECT_GE(value, std::min(before[i], after[i]) - slack) << i;
    EXPECT_LE(value, std::max(before[i], after[i]) + slack) << i;
  };
  EXPECT_EQ(status.os->ram_total_mb, before[0]);
  between(1, status.os->ram_used_mb, 64);
  EXPECT_EQ(status.os->disk_total_mb, before[2]);
  between(3, status.os->disk_used_mb, 64);
  between(4, static_cast<double>(status.os->uptime), 0);
}

}  // namespace
}  // namespace cv::component::osinfo
