// Domain names between their presentation text and their labels: escapes as dnspython writes
// them ("\." for a dot inside a label, "\DDD" for other bytes outside printable ASCII), at most
// 63 bytes a label and 255 bytes on the wire. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::dnsmsg {

inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameWireLength = 255;

// The labels of a name, root last omitted: "a\.b.Example." gives {"a.b", "Example"}, "." none.
// A missing final dot is taken as present. Fails on an empty label, a bad escape, a label over
// 63 bytes or a name over 255 bytes on the wire.
base::Result<std::vector<std::string>> NameLabels(std::string_view text);

// The presentation text of labels, with the final dot ("." for none).
std::string NameText(const std::vector<std::string>& labels);

// Whether text is a domain name NameLabels accepts.
bool IsDomainName(std::string_view text);

// ASCII lower case with a final dot; the text is not checked.
std::string CanonicalName(std::string_view text);

// Equal ignoring ASCII case and a missing final dot.
bool EqualNames(std::string_view a, std::string_view b);

}  // namespace cv::dnsmsg
