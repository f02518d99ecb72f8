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

inline constexpr std::uint16_t kDNSTypeA = 1;
inline constexpr std::uint16_t kDNSTypeNS = 2;
inline constexpr std::uint16_t kDNSTypeCNAME = 5;
inline constexpr std::uint16_t kDNSTypeSOA = 6;
inline constexpr std::uint16_t kDNSTypePTR = 12;
inline constexpr std::uint16_t kDNSTypeMX = 15;
inline constexpr std::uint16_t kDNSTypeTXT = 16;
inline constexpr std::uint16_t kDNSTypeAAAA = 28;
inline constexpr std::uint16_t kDNSTypeSRV = 33;
inline constexpr std::uint16_t kDNSTypeOPT = 41;
inline constexpr std::uint16_t kDNSTypeSVCB = 64;
inline constexpr std::uint16_t kDNSTypeHTTPS = 65;
inline constexpr std::uint16_t kDNSTypeTKEY = 249;
inline constexpr std::uint16_t kDNSTypeTSIG = 250;
inline constexpr std::uint16_t kDNSTypeIXFR = 251;
inline constexpr std::uint16_t kDNSTypeAXFR = 252;

struct DNSMnemonic {
  std::uint16_t number;
  std::string_view name;
};

// Every record type by number, each once; names are upper case.
std::span<const DNSMnemonic> DNSTypes();
// Every response code with a name by number, each once.
std::span<const DNSMnemonic> DNSRcodes();

// The type of a mnemonic in any case; none for a name outside the table.
std::optional<std::uint16_t> DNSTypeFromName(std::string_view name);
// The mnemonic, or "TYPE" and the decimal number for a type outside the table.
std::string DNSTypeName(std::uint16_t type);
// The mnemonic, or "RCODE" and the decimal code for a code without one.
std::string DNSRcodeName(int rcode);

}  // namespace cv::dnsmsg
