// The records of the system API, shared by the local API server and its client. Each converts to
// and from its JSON form (nlohmann ADL to_json/from_json on base::Json); read untrusted input with
// base::Decode so that malformed documents give an Error instead of an exception.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace cv::sysshared {

struct Health {
  base::Time timestamp;  // "timestamp"
  std::string version;   // "version"
  bool ok = false;       // "ok"

  friend bool operator==(const Health&, const Health&) = default;
};

// Each link is left out of the JSON form when empty.
struct Links {
  std::string foss;           // "foss"
  std::string cve;            // "cve"
  std::string release_notes;  // "releaseNotes"
  std::string ui;             // "ui"

  friend bool operator==(const Links&, const Links&) = default;
};

struct SystemInfo {
  std::string version;      // "version"
  std::string os;           // "os"
  std::string arch;         // "arch"
  Links links;              // "links"
  bool multi_user = false;  // "multiUser"

  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// Levels are lower-case level names. Each field is left out of the JSON form when empty.
struct SystemConfig {
  std::string log_level;                             // "logLevel"
  std::map<std::string, std::string> logger_levels;  // "loggerLevels": logger name -> level
  std::vector<std::string> registered_loggers;       // "registeredLoggers"

  friend bool operator==(const SystemConfig&, const SystemConfig&) = default;
};

// A change of the log levels. Absent fields change nothing; in logger_levels a nullopt value
// (JSON null) clears that logger's override.
struct UpdateSystemConfig {
  std::optional<std::string> log_level;                             // "logLevel"
  std::map<std::string, std::optional<std::string>> logger_levels;  // "loggerLevels"

  friend bool operator==(const UpdateSystemConfig&, const UpdateSystemConfig&) = default;
};

void to_json(nlohmann::ordered_json& j, const Health& health);
void from_json(const nlohmann::ordered_json& j, Health& health);
void to_json(nlohmann::ordered_json& j, const Links& links);
void from_json(const nlohmann::ordered_json& j, Links& links);
void to_json(nlohmann::ordered_json& j, const SystemInfo& info);
void from_json(const nlohmann::ordered_json& j, SystemInfo& info);
void to_json(nlohmann::ordered_json& j, const SystemConfig& config);
void from_json(const nlohmann::ordered_json& j, SystemConfig& config);
void to_json(nlohmann::ordered_json& j, const UpdateSystemConfig& update);
void from_json(const nlohmann::ordered_json& j, UpdateSystemConfig& update);

}  // namespace cv::sysshared
