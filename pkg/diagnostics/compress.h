// The report in the form that support delivery carries: gzip-compressed JSON text.
#pragma once

#include "base/result.h"
#include "pkg/diagnostics/report.h"

namespace cv::diagnostics {

// The report as JSON with a two-space indent (base::EncodeJSONText: invalid UTF-8 replaced,
// "<", ">", "&", U+2028 and U+2029 escaped) and a newline, gzip-compressed at the default level.
base::Result<base::Bytes> CompressReport(const Report& report);

}  // namespace cv::diagnostics
