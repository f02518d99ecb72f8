#include "cmd/corva/cmd/dns_types.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "base/strings.h"
#include "pkg/dnsmsg/dns_types.h"

namespace cv::corva {

std::string_view DNSTypeMnemonic(std::uint16_t type) {
  const std::span<const dnsmsg::DNSMnemonic> types = dnsmsg::DNSTypes();
  const auto it = std::ranges::find(types, type, &dnsmsg::DNSMnemonic::number);
  return it != types.end() ? it->name : std::string_view();
}

std::string FormatDNSQueryType(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::uint16_t number = 0;
  const char* end = trimmed.data() + trimmed.size();
  const auto [ptr, ec] = std::from_chars(trimmed.data(), end, number);
  if (trimmed.empty() || ec != std::errc() || ptr != end) return std::string(text);
  const std::string_view mnemonic = DNSTypeMnemonic(number);
  return mnemonic.empty() ? std::string(text) : std::string(mnemonic);
}

}  // namespace cv::corva
