#include "pkg/sysshared/sysshared.h"

#include "base/json.h"

namespace cv::sysshared {
namespace {

using base::Json;

// Go's decoding rules for these records: every key is optional, null leaves the field as it
// was, anything but an object is an error.
void RequireObject(const Json& j) {
  if (!j.is_object()) throw Json::type_error::create(302, "expected a JSON object", &j);
}

template <class T>
void ReadIfPresent(const Json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(field);
}

}  // namespace

void to_json(Json& j, const Health& health) {
  j = Json::object();
  j["timestamp"] = health.timestamp;
  j["version"] = health.version;
  j["ok"] = health.ok;
}

void from_json(const Json& j, Health& health) {
  RequireObject(j);
  ReadIfPresent(j, "timestamp", health.timestamp);
  ReadIfPresent(j, "version", health.version);
  ReadIfPresent(j, "ok", health.ok);
}

void to_json(Json& j, const Links& links) {
  j = Json::object();
  base::SetIfNotEmpty(j, "foss", links.foss);
  base::SetIfNotEmpty(j, "cve", links.cve);
  base::SetIfNotEmpty(j, "releaseNotes", links.release_notes);
  base::SetIfNotEmpty(j, "ui", links.ui);
}

void from_json(const Json& j, Links& links) {
  RequireObject(j);
  ReadIfPresent(j, "foss", links.foss);
  ReadIfPresent(j, "cve", links.cve);
  ReadIfPresent(j, "releaseNotes", links.release_notes);
  ReadIfPresent(j, "ui", links.ui);
}

void to_json(Json& j, const SystemInfo& info) {
  j = Json::object();
  j["version"] = info.version;
  j["os"] = info.os;
  j["arch"] = info.arch;
  j["links"] = info.links;
  j["multiUser"] = info.multi_user;
}

void from_json(const Json& j, SystemInfo& info) {
  RequireObject(j);
  ReadIfPresent(j, "version", info.version);
  ReadIfPresent(j, "os", info.os);
  ReadIfPresent(j, "arch", info.arch);
  ReadIfPresent(j, "links", info.links);
  ReadIfPresent(j, "multiUser", info.multi_user);
}

void to_json(Json& j, const SystemConfig& config) {
  j = Json::object();
  base::SetIfNotEmpty(j, "logLevel", config.log_level);
  base::SetIfNotEmpty(j, "loggerLevels", config.logger_levels);
  base::SetIfNotEmpty(j, "registeredLoggers", config.registered_loggers);
}

void from_json(const Json& j, SystemConfig& config) {
  RequireObject(j);
  ReadIfPresent(j, "logLevel", config.log_level);
  ReadIfPresent(j, "loggerLevels", config.logger_levels);
  ReadIfPresent(j, "registeredLoggers", config.registered_loggers);
}

void to_json(Json& j, const UpdateSystemConfig& update) {
  j = Json::object();
  base::SetIfNotEmpty(j, "logLevel", update.log_level);
  if (!update.logger_levels.empty()) {
    Json& levels = j["loggerLevels"] = Json::object();
    for (const auto& [name, level] : update.logger_levels) {
      levels[name] = level ? Json(*level) : Json(nullptr);
    }
  }
}

void from_json(const Json& j, UpdateSystemConfig& update) {
  RequireObject(j);
  if (auto it = j.find("logLevel"); it != j.end() && !it->is_null()) {
    update.log_level = it->get<std::string>();
  }
  auto levels = j.find("loggerLevels");
  if (levels == j.end() || levels->is_null()) return;
  RequireObject(*levels);
  for (const auto& [name, level] : levels->items()) {
    update.logger_levels[name] =
        level.is_null() ? std::nullopt : std::optional<std::string>(level.get<std::string>());
  }
}

}  // namespace cv::sysshared
