// The DNS record types and response codes by their IANA mnemonics: one table for the message
// codec, the DNS service and the trace's checks and records. Constant data, safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv::dnsmsg {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeNS = 2;
inline constexpr std::uint16_t kDnsTypeCNAME = 5;
inline constexpr std::uint16_t kDnsTypeSOA = 6;
inline constexpr std::uint16_t kDnsTypePTR = 12;
inline constexpr std::uint16_t kDnsTypeMX = 15;
inline constexpr std::uint16_t kDnsTypeTXT = 16;
inline constexpr std::uint16_t kDnsTypeAAAA = 28;
inline constexpr std::uint16_t kDnsTypeSRV = 33;
inline constexpr std::uint16_t kDnsTypeOPT = 41;
inline constexpr std::uint16_t kDnsTypeSVCB = 64;
inline constexpr std::uint16_t kDnsTypeHTTPS = 65;
inline constexpr std::uint16_t kDnsTypeTKEY = 249;
inline constexpr std::uint16_t kDnsTypeTSIG = 250;
inline constexpr std::uint16_t kDnsTypeIXFR = 251;
inline constexpr std::uint16_t kDnsTypeAXFR = 252;

struct DnsMnemonic {
  std::uint16_t number;
  std::string_view name;
};

// Every record type by number, each once; names are upper case.
std::span<const DnsMnemonic> DnsTypes();
// Every response code with a name by number, each once.
std::span<const DnsMnemonic> DnsRcodes();

// The type of a mnemonic in any case; none for a name outside the table.
std::optional<std::uint16_t> DnsTypeFromName(std::string_view name);
// The mnemonic, or "TYPE" and the decimal number for a type outside the table.
std::string DnsTypeName(std::uint16_t type);
// The mnemonic, or "RCODE" and the decimal code for a code without one.
std::string DnsRcodeName(int rcode);

}  // namespace cv::dnsmsg
