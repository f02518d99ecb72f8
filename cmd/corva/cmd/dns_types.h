// DNS resource record types by number as the client shows them (the shared registry table).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::corva {

// The mnemonic of the type number; empty when the registry has none.
std::string_view DNSTypeMnemonic(std::uint16_t type);

// The mnemonic when the trimmed text is a decimal number 0-65535 with one; else the text.
std::string FormatDNSQueryType(std::string_view text);

}  // namespace cv::corva
