#include "cmd/corva/cmd/address_order.h"

namespace cv::corva {
namespace {

int CompareBytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<base::Prefix> ParseMaskedPrefix(std::string_view text) {
  auto prefix = base::ParsePrefix(text);
  if (!prefix.ok()) return std::nullopt;
  return prefix->Masked();
}

}  // namespace

int CompareParsedAddressTexts(const std::optional<base::Prefix>& a_prefix, std::string_view a,
                              const std::optional<base::Prefix>& b_prefix, std::string_view b) {
  if (a_prefix.has_value() != b_prefix.has_value()) return a_prefix ? -1 : 1;
  if (a_prefix) {
    if (const int c = a_prefix->Compare(*b_prefix); c != 0) return c < 0 ? -1 : 1;
  }
  return CompareBytes(a, b);
}

std::optional<base::Prefix> ParseReachabilityAddress(std::string_view text) {
  if (auto prefix = base::ParsePrefix(text); prefix.ok()) return *prefix;
  auto addr = base::ParseAddr(text);
  if (!addr.ok()) return std::nullopt;
  const base::Addr bare = addr->WithZone("");
  return base::PrefixFrom(bare, bare.BitLen());
}

int CompareReachabilityAddresses(std::string_view a, std::string_view b) {
  return CompareParsedAddressTexts(ParseReachabilityAddress(a), a, ParseReachabilityAddress(b), b);
}

int CompareRouteDestinations(std::string_view a, std::string_view b) {
  return CompareParsedAddressTexts(ParseMaskedPrefix(a), a, ParseMaskedPrefix(b), b);
}

}  // namespace cv::corva
