// Outside text (names, agent messages, event data, log lines) made safe for a terminal: an escape
// sequence in a node name must not rewrite the user's screen, title or clipboard.
#pragma once

#include <string>
#include <string_view>

namespace cv::corva {

// Drops C0 controls but line feed and tab, DEL and C1 controls; invalid UTF-8 becomes U+FFFD.
std::string SanitizeText(std::string_view text);

// As SanitizeText, and tabs and line breaks become blanks: one completion value or description
// stays on its line and out of the value/description separator.
std::string SanitizeCompletionText(std::string_view text);

}  // namespace cv::corva
