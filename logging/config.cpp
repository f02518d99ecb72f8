#include "logging/config.h"

#include <unistd.h>

#include <limits>

#include "logging/chain.h"
#include "logging/level_state.h"
#include "logging/line_format.h"
#include "logging/test_hooks.h"

namespace cv::logging {

struct InitConfig {
  Level level;
  LevelMap level_overrides;
  std::string log_file_path;
  std::string error_file_path;
  int name_width = 0;
  int instance_width = 0;
  int console_fd = STDERR_FILENO;
};

namespace {

constexpr Level kEveryLevel{std::numeric_limits<std::int8_t>::min()};

detail::ColumnWidths ConfiguredWidths(const InitConfig& config) {
  detail::ColumnWidths widths = detail::CurrentWidths();
  if (config.name_width > 0) widths.name = config.name_width;
  if (config.instance_width > 0) widths.instance = config.instance_width;
  if (config.instance_width < 0) widths.instance = 0;
  return widths;
}

}  // namespace

Option WithLevel(Level level) {
  return [level](InitConfig& config) { config.level = level; };
}

Option WithLevelOverrides(const LevelMap& overrides) {
  return [overrides](InitConfig& config) { config.level_overrides = overrides; };
}

Option WithLogFile(std::string path) {
  return [path = std::move(path)](InitConfig& config) { config.log_file_path = path; };
}

Option WithErrorFile(std::string path) {
  return [path = std::move(path)](InitConfig& config) { config.error_file_path = path; };
}

Option WithNameWidth(int width) {
  return [width](InitConfig& config) { config.name_width = width; };
}

Option WithInstanceWidth(int width) {
  return [width](InitConfig& config) { config.instance_width = width; };
}

void InitLogger(const std::vector<Option>& options) {
  InitConfig config;
  for (const Option& option : options) option(config);

  detail::SetWidths(ConfiguredWidths(config));
  SetLevel(config.level);
  detail::ReplaceLevelOverrides(config.level_overrides);
  detail::ColorsEnabled();  // the colour decision is made now, at start, and kept

  std::vector<std::unique_ptr<detail::LineOutput>> outputs;
  outputs.push_back(
      std::make_unique<detail::LineOutput>(config.console_fd, false, "/dev/stderr", kEveryLevel));
  if (!config.log_file_path.empty()) {
    auto file = detail::OpenFileOutput(config.log_file_path, kEveryLevel, config.console_fd);
    if (file) outputs.push_back(std::move(file));
  }
  if (!config.error_file_path.empty()) {
    auto file = detail::OpenFileOutput(config.error_file_path, kErrorLevel, config.console_fd);
    if (file) outputs.push_back(std::move(file));
  }
  detail::InstallChain(
      std::make_shared<const detail::Chain>(std::move(outputs), config.console_fd));
}

namespace test {

Option WithConsoleFd(int fd) {
  return [fd](InitConfig& config) { config.console_fd = fd; };
}

}  // namespace test
}  // namespace cv::logging
