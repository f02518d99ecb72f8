#include "base/netip.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"

namespace cv::base {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Go's parse error text: ParseAddr("in"): msg (at "rest").
Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (at.empty()) return Errorf("ParseAddr({}): {}", Quote(in), msg);
  return Errorf("ParseAddr({}): {} (at {})", Quote(in), msg, Quote(at));
}

// Parses the dotted quad in[off, end) into fields; `in` is the whole input for error texts.
Error ParseIPv4Fields(std::string_view in, std::size_t off, std::size_t end, std::uint8_t* fields) {
  std::string_view s = in.substr(off, end - off);
  int value = 0;
  int position = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) {
        return ParseAddrError(in, "IPv4 field has octet with leading zero");
      }
      value = value * 10 + (c - '0');
      ++digits;
      if (value > 255) return ParseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ParseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (position == 3) return ParseAddrError(in, "IPv4 address too long");
      fields[position++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return ParseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  if (position < 3) return ParseAddrError(in, "IPv4 address too short");
  fields[3] = static_cast<std::uint8_t>(value);
  return {};
}

Result<Addr> ParseIPv4(std::string_view in) {
  std::array<std::uint8_t, 4> fields{};
  CV_RETURN_IF_ERROR(ParseIPv4Fields(in, 0, in.size(), fields.data()));
  return AddrFrom4(fields);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (std::size_t percent = s.find('%'); percent != std::string_view::npos) {
    zone = s.substr(percent + 1);
    s = s.substr(0, percent);
    if (zone.empty()) return ParseAddrError(in, "zone must be a non-empty string");
  }

  std::array<std::uint8_t, 16> bytes{};
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int digit = HexValue(s[off]);
      if (digit < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(digit);
      if (off > 3) {
        return ParseAddrError(in, "each colon-separated field must have at most 4 hex digits", s);
      }
    }
    if (off == 0) {
      return ParseAddrError(in, "each colon-separated field must have at least one digit", s);
    }

    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return ParseAddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return ParseAddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      std::size_t end = in.size() - (zone.empty() ? 0 : zone.size() + 1);
      CV_RETURN_IF_ERROR(ParseIPv4Fields(in, end - s.size(), end, &bytes[i]));
      s = {};
      i += 4;
      break;
    }

    bytes[i] = static_cast<std::uint8_t>(acc >> 8);
    bytes[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return ParseAddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return ParseAddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return ParseAddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return ParseAddrError(in, "trailing garbage after address", s);

  if (i < 16) {
    if (ellipsis < 0) return ParseAddrError(in, "address string too short");
    int gap = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) bytes[j + gap] = bytes[j];
    std::fill(bytes.begin() + ellipsis, bytes.begin() + ellipsis + gap, 0);
  } else if (ellipsis >= 0) {
    return ParseAddrError(in, "the :: must expand to at least one field of zeros", s);
  }
  return AddrFrom16(bytes).WithZone(zone);
}

std::uint16_t Group(const std::array<std::uint8_t, 16>& bytes, int index) {
  return static_cast<std::uint16_t>(bytes[2 * index] << 8 | bytes[2 * index + 1]);
}

void AppendIPv4(std::string& out, const std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(bytes[i]);
  }
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of two or more zero
// groups as "::".
void AppendIPv6(std::string& out, const std::array<std::uint8_t, 16>& bytes) {
  int zero_start = -1;
  int zero_length = 1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && Group(bytes, j) == 0) ++j;
    if (j - i > zero_length) {
      zero_start = i;
      zero_length = j - i;
    }
  }
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      i += zero_length - 1;
      continue;
    }
    if (i > 0 && i != zero_start + zero_length) out += ':';
    auto [end, ec] = std::to_chars(hex, hex + sizeof(hex), Group(bytes, i), 16);
    out.append(hex, end);
  }
}

// IPv4 addresses sit in the last 32 of the 128 bits, behind the equal ::ffff: prefix.
int MappedBits(const Addr& addr, int bits) { return addr.Is4() ? bits + 96 : bits; }

// The mask of byte i of a prefix when bits_left = prefix bits - 8 * i.
std::uint8_t ByteMask(int bits_left) {
  return static_cast<std::uint8_t>(0xff00 >> std::clamp(bits_left, 0, 8));
}

bool SameLeadingBits(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                     int bits) {
  for (int i = 0; i < 16; ++i) {
    if ((a[i] ^ b[i]) & ByteMask(bits - 8 * i)) return false;
  }
  return true;
}

// Decimal digits only (leading zeros allowed, no sign), at most max.
std::optional<int> ParseDecimal(std::string_view text, int max) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::size_t HashCombine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// --- Addr ---

Addr AddrFrom4(const std::array<std::uint8_t, 4>& bytes) {
  Addr addr;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), addr.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), addr.bytes_.begin() + 12);
  addr.family_ = Addr::Family::kV4;
  return addr;
}

Addr AddrFrom16(const std::array<std::uint8_t, 16>& bytes) {
  Addr addr;
  addr.bytes_ = bytes;
  addr.family_ = Addr::Family::kV6;
  return addr;
}

std::optional<Addr> AddrFromSlice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) {
    std::array<std::uint8_t, 4> v4;
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return AddrFrom4(v4);
  }
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> v6;
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return AddrFrom16(v6);
  }
  return std::nullopt;
}

Addr IPv4Unspecified() { return AddrFrom4({0, 0, 0, 0}); }
Addr IPv6Unspecified() { return AddrFrom16({}); }

Result<Addr> ParseAddr(std::string_view text) {
  for (char c : text) {
    if (c == '.') return ParseIPv4(text);
    if (c == ':') return ParseIPv6(text);
    // A zone without an address: most likely an IPv6 address was meant.
    if (c == '%') return ParseAddrError(text, "missing IPv6 address");
  }
  return ParseAddrError(text, "unable to parse IP");
}

Addr MustParseAddr(std::string_view text) {
  Result<Addr> addr = ParseAddr(text);
  if (!addr.ok()) throw std::invalid_argument(addr.error().Message());
  return std::move(addr).value();
}

int Addr::BitLen() const {
  switch (family_) {
    case Family::kV4:
      return 32;
    case Family::kV6:
      return 128;
    case Family::kInvalid:
      break;
  }
  return 0;
}

bool Addr::Is4In6() const {
  return Is6() && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr v4 = *this;
  v4.family_ = Family::kV4;
  v4.zone_.clear();
  return v4;
}

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr zoned = *this;
  zoned.zone_ = zone;
  return zoned;
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 127;
  if (a.Is6()) {
    return std::all_of(a.bytes_.begin(), a.bytes_.end() - 1, [](auto b) { return b == 0; }) &&
           a.bytes_[15] == 1;
  }
  return false;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    const std::uint8_t* v4 = &a.bytes_[12];
    return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
  }
  if (a.Is6()) return (a.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 169 && a.bytes_[13] == 254;
  if (a.Is6()) return (Group(a.bytes_, 0) & 0xffc0) == 0xfe80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 224 && a.bytes_[13] == 0 && a.bytes_[14] == 0;
  if (a.Is6()) return (Group(a.bytes_, 0) & 0xff0f) == 0xff02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && (Group(bytes_, 0) & 0xff0f) == 0xff01;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.bytes_[12] & 0xf0) == 0xe0;
  if (a.Is6()) return a.bytes_[0] == 0xff;
  return false;
}

bool Addr::IsUnspecified() const {
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr a = Unmap();
  // Like Go, private IPv4 and unique local IPv6 addresses still count as global unicast.
  if (a.Is4() && (a == IPv4Unspecified() || a == AddrFrom4({255, 255, 255, 255}))) return false;
  return a != IPv6Unspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

std::array<std::uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) {
    throw std::logic_error(IsValid() ? "As4 called on IPv6 address"
                                     : "As4 called on IP zero value");
  }
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::array<std::uint8_t, 16> Addr::As16() const { return bytes_; }

std::vector<std::uint8_t> Addr::AsSlice() const {
  if (Is4()) return {bytes_.begin() + 12, bytes_.end()};
  if (Is6()) return {bytes_.begin(), bytes_.end()};
  return {};
}

Addr Addr::Next() const {
  if (!IsValid()) return {};
  Addr next = *this;
  int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (++next.bytes_[i] != 0) return next;
  }
  return {};  // wrapped around
}

Addr Addr::Prev() const {
  if (!IsValid()) return {};
  Addr prev = *this;
  int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (prev.bytes_[i]-- != 0) return prev;
  }
  return {};  // wrapped around
}

std::string Addr::String() const {
  std::string out;
  switch (family_) {
    case Family::kInvalid:
      return "invalid IP";
    case Family::kV4:
      AppendIPv4(out, &bytes_[12]);
      return out;
    case Family::kV6:
      if (Is4In6()) {
        out = "::ffff:";
        AppendIPv4(out, &bytes_[12]);
      } else {
        AppendIPv6(out, bytes_);
      }
      if (!zone_.empty()) {
        out += '%';
        out += zone_;
      }
      return out;
  }
  return out;
}

int Addr::Compare(const Addr& other) const {
  if (int c = BitLen() - other.BitLen(); c != 0) return c < 0 ? -1 : 1;
  if (int c = std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()); c != 0) {
    return c < 0 ? -1 : 1;
  }
  if (int c = zone_.compare(other.zone_); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

// --- Prefix ---

Prefix PrefixFrom(const Addr& addr, int bits) {
  Prefix prefix;
  prefix.addr_ = addr.WithZone("");
  prefix.bits_ = addr.IsValid() && bits >= 0 && bits <= addr.BitLen() ? bits : -1;
  return prefix;
}

Result<Prefix> ParsePrefix(std::string_view text) {
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Errorf("netip.ParsePrefix({}): no '/'", Quote(text));
  }
  Result<Addr> addr = ParseAddr(text.substr(0, slash));
  if (!addr.ok()) return Errorf("netip.ParsePrefix({}): {}", Quote(text), addr.error().Message());
  if (!addr->Zone().empty()) {
    return Errorf("netip.ParsePrefix({}): IPv6 zones cannot be present in a prefix", Quote(text));
  }
  std::string_view bits_text = text.substr(slash + 1);
  // Go refuses signs and leading zeros here although its integer parser takes them.
  std::int64_t bits = 0;
  const char* bits_end = bits_text.data() + bits_text.size();
  auto [end, ec] = std::from_chars(bits_text.data(), bits_end, bits);
  if ((bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) || ec != std::errc() ||
      end != bits_end) {
    return Errorf("netip.ParsePrefix({}): bad bits after slash: {}", Quote(text), Quote(bits_text));
  }
  if (bits > addr->BitLen()) {
    return Errorf("netip.ParsePrefix({}): prefix length out of range", Quote(text));
  }
  return PrefixFrom(*addr, static_cast<int>(bits));
}

Prefix MustParsePrefix(std::string_view text) {
  Result<Prefix> prefix = ParsePrefix(text);
  if (!prefix.ok()) throw std::invalid_argument(prefix.error().Message());
  return std::move(prefix).value();
}

bool Prefix::IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<std::uint8_t, 16> bytes = addr_.As16();
  int bits = MappedBits(addr_, bits_);
  for (int i = 0; i < 16; ++i) bytes[i] &= ByteMask(bits - 8 * i);
  base::Addr masked = addr_.Is4() ? AddrFrom16(bytes).Unmap() : AddrFrom16(bytes);
  return PrefixFrom(masked, bits_);
}

bool Prefix::Contains(const base::Addr& addr) const {
  if (!IsValid() || !addr.Zone().empty() || addr.BitLen() != addr_.BitLen()) return false;
  return SameLeadingBits(addr_.As16(), addr.As16(), MappedBits(addr_, bits_));
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid()) return false;
  if (addr_.BitLen() != other.addr_.BitLen()) return false;
  int min_bits = std::min(bits_, other.bits_);
  return SameLeadingBits(addr_.As16(), other.addr_.As16(), MappedBits(addr_, min_bits));
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

int Prefix::Compare(const Prefix& other) const {
  if (IsValid() != other.IsValid()) return IsValid() ? 1 : -1;
  if (int c = addr_.BitLen() - other.addr_.BitLen(); c != 0) return c < 0 ? -1 : 1;
  if (int c = addr_.Compare(other.addr_); c != 0) return c;
  if (bits_ != other.bits_) return bits_ < other.bits_ ? -1 : 1;
  return 0;
}

// --- AddrPort ---

Result<AddrPort> ParseAddrPort(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.empty()) return Error::New("no IP");
  if (port_text.empty()) return Error::New("no port");
  bool bracketed = host[0] == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') return Error::New("missing ]");
    host = host.substr(1, host.size() - 2);
  }
  std::optional<int> port = ParseDecimal(port_text, 0xffff);
  if (!port) return Errorf("invalid port {} parsing {}", Quote(port_text), Quote(text));
  CV_ASSIGN_OR_RETURN(Addr addr, ParseAddr(host));
  if (bracketed && addr.Is4()) {
    return Errorf("invalid ip:port {}, square brackets can only be used with IPv6 addresses",
                  Quote(text));
  }
  if (!bracketed && addr.Is6()) {
    return Errorf("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets",
                  Quote(text));
  }
  return AddrPort(std::move(addr), static_cast<std::uint16_t>(*port));
}

AddrPort MustParseAddrPort(std::string_view text) {
  Result<AddrPort> addr_port = ParseAddrPort(text);
  if (!addr_port.ok()) throw std::invalid_argument(addr_port.error().Message());
  return std::move(addr_port).value();
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  std::string port = std::to_string(port_);
  if (addr_.Is4()) return addr_.String() + ":" + port;
  return "[" + addr_.String() + "]:" + port;
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.port_ <=> b.port_;
}

}  // namespace cv::base

std::size_t std::hash<cv::base::Addr>::operator()(const cv::base::Addr& addr) const noexcept {
  std::array<std::uint8_t, 16> bytes = addr.As16();
  std::size_t seed = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  seed = cv::base::HashCombine(seed, static_cast<std::size_t>(addr.BitLen()));
  return cv::base::HashCombine(seed, std::hash<std::string>()(addr.Zone()));
}

std::size_t std::hash<cv::base::Prefix>::operator()(const cv::base::Prefix& prefix) const noexcept {
  std::size_t seed = std::hash<cv::base::Addr>()(prefix.Addr());
  return cv::base::HashCombine(seed, static_cast<std::size_t>(prefix.Bits() + 1));
}

std::size_t std::hash<cv::base::AddrPort>::operator()(
    const cv::base::AddrPort& addr_port) const noexcept {
  std::size_t seed = std::hash<cv::base::Addr>()(addr_port.Addr());
  return cv::base::HashCombine(seed, addr_port.Port());
}

fmt::format_context::iterator fmt::formatter<cv::base::Addr>::format(
    const cv::base::Addr& addr, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(addr.String(), ctx);
}

fmt::format_context::iterator fmt::formatter<cv::base::Prefix>::format(
    const cv::base::Prefix& prefix, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(prefix.String(), ctx);
}

fmt::format_context::iterator fmt::formatter<cv::base::AddrPort>::format(
    const cv::base::AddrPort& addr_port, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(addr_port.String(), ctx);
}
