// JSON text for what other programs read (API answers, stream payloads, reports): a text holding
// invalid UTF-8 never fails the whole document, and the text is safe to embed in HTML or script.
#pragma once

#include <string>

#include "base/json_fwd.h"

namespace cv::base {

// value as JSON text: each invalid UTF-8 byte of a text becomes U+FFFD; "<", ">", "&", U+2028 and
// U+2029 are written as \u003c, \u003e, \u0026, \u2028 and \u2029. indent < 0: one line;
// otherwise that many spaces per level. No trailing newline.
std::string EncodeJSONText(const Json& value, int indent = -1);

}  // namespace cv::base
