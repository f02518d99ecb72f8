// Object dumps for Logger::LogObject, LogWithObject and LogfWithObject: a value with a to_json
// (for nlohmann's ordered_json) becomes indented JSON lined up under the message column. Include
// this header where those operations are used; it brings in nlohmann/json.hpp, which the common
// logger header stays free of.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/json.h"
#include "logging/logger.h"

namespace cv::logging::detail {

// The indented dump of value, or "<marshal error: %v> %v" when it cannot be encoded.
std::string DumpJson(const nlohmann::ordered_json& value);
std::string MarshalErrorMessage(std::string_view error, std::string_view value);

// Found by argument-dependent lookup from the Logger operations.
template <class T>
std::string DumpValue(DumpTag, const T& value) {
  const base::Result<nlohmann::ordered_json> json = base::EncodeJson(value);
  if (!json.ok()) {
    if constexpr (fmt::is_formattable<T>::value) {
      return MarshalErrorMessage(json.error().Message(), fmt::format("{}", value));
    } else {
      return MarshalErrorMessage(json.error().Message(), "?");
    }
  }
  return DumpJson(*json);
}

}  // namespace cv::logging::detail
