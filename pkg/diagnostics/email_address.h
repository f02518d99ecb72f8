// Plain e-mail addresses as support submissions accept them.
#pragma once

#include <string_view>

namespace cv::diagnostics {

// Whether text is exactly one RFC 5322 addr-spec: a dot-atom or quoted-string local part, "@",
// and a dot-atom or domain-literal domain, with nothing around it. Display names, angle
// brackets, comments, blanks outside quotes and address lists are refused; atoms may hold UTF-8.
bool IsPlainEmailAddress(std::string_view text);

}  // namespace cv::diagnostics
