#include "pkg/connectivity/prefix.h"

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace cv::connectivity {
namespace {

// Four dot-separated fields of digits, each without a leading zero and at most 255, and nothing
// else: text that the IPv4 parser takes as it stands.
bool IsPlainIPv4(std::string_view text) {
  int dots = 0;
  int digits = 0;
  int value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return false;
      value = value * 10 + (c - '0');
      ++digits;
      if (value > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || ++dots > 3) return false;
      digits = 0;
      value = 0;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

// Writes n, at most 255, in decimal at out; gives the end.
char* WriteDecimal(char* out, unsigned n) {
  if (n >= 100) *out++ = static_cast<char>('0' + n / 100);
  if (n >= 10) *out++ = static_cast<char>('0' + n / 10 % 10);
  *out++ = static_cast<char>('0' + n % 10);
  return out;
}

}  // namespace

base::Result<base::Prefix> ParseIPPrefix(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Error::New("IP prefix must not be empty");
  // Text without a slash is no prefix: an address alone skips the prefix parser's error.
  if (text.find('/') != std::string_view::npos) {
    if (base::Result<base::Prefix> prefix = base::ParsePrefix(text); prefix.ok()) {
      return prefix->Masked();
    }
  }
  base::Result<base::Addr> addr = base::ParseAddr(text);
  if (!addr.ok()) return base::Errorf("invalid IP prefix {}: {}", base::Quote(text), addr.error());
  return base::PrefixFrom(addr->WithZone(""), addr->BitLen());
}

bool IsIPPrefix(std::string_view text) { return IsPlainIPv4(text) || ParseIPPrefix(text).ok(); }

base::Prefix MaskedPrefix(const base::Prefix& prefix) {
  const base::Addr& addr = prefix.Addr();
  if (prefix.IsValid() && addr.Is4() && addr.Zone().empty()) {
    const std::array<std::uint8_t, 4> bytes = addr.As4();
    const std::uint32_t value = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                std::uint32_t{bytes[2]} << 8 | bytes[3];
    const int bits = prefix.Bits();
    const std::uint32_t host_bits = bits >= 32 ? 0 : ~std::uint32_t{0} >> bits;
    if ((value & host_bits) == 0) return prefix;
  }
  return prefix.Masked();
}

void AppendPrefixText(std::string& out, const base::Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().Is4()) {
    out += prefix.String();
    return;
  }
  std::array<char, sizeof("255.255.255.255/32")> text;
  char* end = text.data();
  for (const std::uint8_t byte : prefix.Addr().As4()) {
    if (end != text.data()) *end++ = '.';
    end = WriteDecimal(end, byte);
  }
  *end++ = '/';
  end = WriteDecimal(end, static_cast<unsigned>(prefix.Bits()));
  out.append(text.data(), end);
}

}  // namespace cv::connectivity
