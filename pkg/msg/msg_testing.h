// Test helpers: decode a fixture document into a record and encode it again; collect the
// warnings logged meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "logging/config.h"
#include "logging/stream.h"

namespace cv::msg::testing {

// The record decoded from text, or a test failure.
template <class T>
T DecodeText(std::string_view text) {
  base::Result<base::Json> json = base::Parse(text);
  EXPECT_TRUE(json.ok()) << json.error().Message();
  if (!json.ok()) return T();
  base::Result<T> value = base::Decode<T>(*json);
  EXPECT_TRUE(value.ok()) << value.error().Message();
  return value.ok() ? std::move(value).value() : T();
}

// Compact JSON text of the record decoded from text, to compare with the expected document.
template <class T>
std::string RoundTrip(std::string_view text) {
  return base::Json(DecodeText<T>(text)).dump();
}

// The compact form of a JSON text, so fixtures can be written with white space.
inline std::string Compact(std::string_view text) {
  base::Result<base::Json> json = base::Parse(text);
  EXPECT_TRUE(json.ok()) << json.error().Message();
  return json.ok() ? json->dump() : std::string();
}

// The error text of decoding text as T; empty when it decodes.
template <class T>
std::string DecodeError(std::string_view text) {
  base::Result<base::Json> json = base::Parse(text);
  if (!json.ok()) return json.error().Message();
  base::Result<T> value = base::Decode<T>(*json);
  return value.ok() ? std::string() : value.error().Message();
}

// The warnings logged while it lives, read through a live stream; the console takes fatal
// records only.
class WarningRecorder {
 public:
  WarningRecorder() {
    logging::InitLogger({logging::WithLevel(logging::kFatalLevel)});
    std::tie(records_, cancel_) =
        logging::SubscribeWithOptions(base::Background(), 64, logging::kTraceLevel, {});
  }
  ~WarningRecorder() { cancel_(); }
  WarningRecorder(const WarningRecorder&) = delete;
  WarningRecorder& operator=(const WarningRecorder&) = delete;

  // The warnings since the last call, as "logger: message".
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    while (std::optional<logging::Record> record = records_->TryRecv()) {
      if (record->level == logging::kWarnLevel) {
        lines.push_back(record->logger + ": " + record->message);
      }
    }
    return lines;
  }

 private:
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
};

}  // namespace cv::msg::testing
