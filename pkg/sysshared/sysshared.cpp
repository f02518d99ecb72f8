#include "pkg/sysshared/sysshared.h"

#include "base/json_fields.h"

namespace cv::sysshared {
namespace {

using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<Health> auto& r) {
  v.Field("timestamp", r.timestamp);
  v.Field("version", r.version);
  v.Field("ok", r.ok);
}

template <class V>
void Fields(V& v, RecordOf<Links> auto& r) {
  v.OmitEmpty("foss", r.foss);
  v.OmitEmpty("cve", r.cve);
  v.OmitEmpty("releaseNotes", r.release_notes);
  v.OmitEmpty("ui", r.ui);
}

template <class V>
void Fields(V& v, RecordOf<SystemInfo> auto& r) {
  v.Field("version", r.version);
  v.Field("os", r.os);
  v.Field("arch", r.arch);
  v.Field("links", r.links);
  v.Field("multiUser", r.multi_user);
}

template <class V>
void Fields(V& v, RecordOf<SystemConfig> auto& r) {
  v.OmitEmpty("logLevel", r.log_level);
  v.OmitEmpty("loggerLevels", r.logger_levels);
  v.OmitEmpty("registeredLoggers", r.registered_loggers);
}

// A null level in logger_levels clears that logger's override.
template <class V>
void Fields(V& v, RecordOf<UpdateSystemConfig> auto& r) {
  v.Optional("logLevel", r.log_level);
  v.OmitEmpty("loggerLevels", r.logger_levels);
}

}  // namespace

CV_DEFINE_JSON(Health)
CV_DEFINE_JSON(Links)
CV_DEFINE_JSON(SystemInfo)
CV_DEFINE_JSON(SystemConfig)
CV_DEFINE_JSON(UpdateSystemConfig)

}  // namespace cv::sysshared
