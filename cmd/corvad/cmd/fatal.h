// Fatal start-up errors of the daemon: they end the run step before its stop sequence and are
// reported by the entry (console: the text alone, status 1; service: "daemon error: %v").
#pragma once

#include "base/error.h"

namespace cv::corvad {

// cause, marked fatal; its text stays the cause's text.
base::Error Fatal(const base::Error& cause);

// Whether err is, or wraps, an error marked by Fatal.
bool IsFatal(const base::Error& err);

}  // namespace cv::corvad
