// Process-wide configuration of the logging library: the outputs (InitLogger, once, by the
// daemon at start), the global level and the per-logger-name overrides (changeable at any time
// from any thread; every logger, old or new, follows at once), and the known logger names.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.h"

namespace cv::logging {

using LevelMap = std::map<std::string, Level>;

struct InitConfig;
// An InitLogger option; options apply in the order given.
using Option = std::function<void(InitConfig&)>;

// The global level (info without this option).
Option WithLevel(Level level);
// Per-logger-name overrides; the map is copied.
Option WithLevelOverrides(const LevelMap& overrides);
// The log file ("corvad.log" in the log folder): every record that passes its name's level.
Option WithLogFile(std::string path);
// The error file ("error.log"): like the log file, but only error and above.
Option WithErrorFile(std::string path);
// Width of the name column; 0 keeps the current one (initially 25).
Option WithNameWidth(int width);
// Width of the instance column; 0 keeps the current one (initially 35), negative turns it off.
Option WithInstanceWidth(int width);

// Builds and installs the output chain: the console (standard error), the live streams and the
// files that are configured. Loggers created afterwards write through it; loggers created
// before stay silent. Call before other threads log. A log folder or file that cannot be made
// is reported on standard error ("logging: ...") and left out; the other outputs still work.
// Log folders are created with mode 0700 and log files with 0600: lines carry peers' names and
// addresses. Files are appended to and never rotated.
void InitLogger(const std::vector<Option>& options);

void SetLevel(Level level);
Level GetLevel();

// Adds or replaces the override of one logger name; an empty name is ignored.
void SetLevelOverride(std::string_view name, Level level);
void ClearLevelOverride(std::string_view name);
LevelMap GetLevelOverrides();

// Adds the non-empty names to the registered set.
void RegisterLoggerNames(const std::vector<std::string>& names);
// Registered names, names of every logger created so far and overridden names; sorted, unique,
// without the empty name.
std::vector<std::string> GetAllLoggerNames();

}  // namespace cv::logging
