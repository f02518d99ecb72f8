// The presentation text of records, as dnspython's to_text writes it: typed rdata in its
// standard form, other types in the generic form of RFC 3597 ("\# 3 0a0b0c"). Never fails.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/dnsmsg/message.h"

namespace cv::dnsmsg {

std::string RdataText(const Record& r);

// "name TTL class type rdata".
std::string RecordText(const Record& r);

// "IN", "CH", "HS", "NONE", "ANY" or "CLASS" and the number.
std::string ClassName(std::uint16_t klass);

}  // namespace cv::dnsmsg
