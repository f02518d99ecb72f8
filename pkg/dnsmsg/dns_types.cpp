#include "pkg/dnsmsg/dns_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace cv::dnsmsg {
namespace {

constexpr std::array kDNSTypeTable = std::to_array<DNSMnemonic>({
    {1, "A"},           {2, "NS"},       {3, "MD"},        {4, "MF"},         {5, "CNAME"},
    {6, "SOA"},         {7, "MB"},       {8, "MG"},        {9, "MR"},         {10, "NULL"},
    {11, "WKS"},        {12, "PTR"},     {13, "HINFO"},    {14, "MINFO"},     {15, "MX"},
    {16, "TXT"},        {17, "RP"},      {18, "AFSDB"},    {19, "X25"},       {20, "ISDN"},
    {21, "RT"},         {22, "NSAP"},    {23, "NSAP-PTR"}, {24, "SIG"},       {25, "KEY"},
    {26, "PX"},         {27, "GPOS"},    {28, "AAAA"},     {29, "LOC"},       {30, "NXT"},
    {31, "EID"},        {32, "NIMLOC"},  {33, "SRV"},      {34, "ATMA"},      {35, "NAPTR"},
    {36, "KX"},         {37, "CERT"},    {38, "A6"},       {39, "DNAME"},     {40, "SINK"},
    {41, "OPT"},        {42, "APL"},     {43, "DS"},       {44, "SSHFP"},     {45, "IPSECKEY"},
    {46, "RRSIG"},      {47, "NSEC"},    {48, "DNSKEY"},   {49, "DHCID"},     {50, "NSEC3"},
    {51, "NSEC3PARAM"}, {52, "TLSA"},    {53, "SMIMEA"},   {55, "HIP"},       {56, "NINFO"},
    {57, "RKEY"},       {58, "TALINK"},  {59, "CDS"},      {60, "CDNSKEY"},   {61, "OPENPGPKEY"},
    {62, "CSYNC"},      {63, "ZONEMD"},  {64, "SVCB"},     {65, "HTTPS"},     {66, "DSYNC"},
    {99, "SPF"},        {100, "UINFO"},  {101, "UID"},     {102, "GID"},      {103, "UNSPEC"},
    {104, "NID"},       {105, "L32"},    {106, "L64"},     {107, "LP"},       {108, "EUI48"},
    {109, "EUI64"},     {128, "NXNAME"}, {249, "TKEY"},    {250, "TSIG"},     {251, "IXFR"},
    {252, "AXFR"},      {253, "MAILB"},  {254, "MAILA"},   {255, "ANY"},      {256, "URI"},
    {257, "CAA"},       {258, "AVC"},    {259, "DOA"},     {260, "AMTRELAY"}, {261, "RESINFO"},
    {262, "WALLET"},    {263, "CLA"},    {264, "IPN"},     {32768, "TA"},     {32769, "DLV"},
});

// 16 is also BADSIG in TSIG's use; BADVERS is the name EDNS gives it.
constexpr std::array kDNSRcodeTable = std::to_array<DNSMnemonic>({
    {0, "NOERROR"},  {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"},  {4, "NOTIMP"},
    {5, "REFUSED"},  {6, "YXDOMAIN"},   {7, "YXRRSET"},  {8, "NXRRSET"},   {9, "NOTAUTH"},
    {10, "NOTZONE"}, {11, "DSOTYPENI"}, {16, "BADVERS"}, {17, "BADKEY"},   {18, "BADTIME"},
    {19, "BADMODE"}, {20, "BADNAME"},   {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
});

const DNSMnemonic* FindNumber(std::span<const DNSMnemonic> table, int number) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const DNSMnemonic& m) { return m.number == number; });
  return it == table.end() ? nullptr : &*it;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::span<const DNSMnemonic> DNSTypes() { return kDNSTypeTable; }
std::span<const DNSMnemonic> DNSRcodes() { return kDNSRcodeTable; }

std::optional<std::uint16_t> DNSTypeFromName(std::string_view name) {
  for (const DNSMnemonic& m : kDNSTypeTable) {
    if (EqualFoldASCII(m.name, name)) return m.number;
  }
  return std::nullopt;
}

std::string DNSTypeName(std::uint16_t type) {
  const DNSMnemonic* m = FindNumber(kDNSTypeTable, type);
  return m != nullptr ? std::string(m->name) : fmt::format("TYPE{}", type);
}

std::string DNSRcodeName(int rcode) {
  const DNSMnemonic* m = FindNumber(kDNSRcodeTable, rcode);
  return m != nullptr ? std::string(m->name) : fmt::format("RCODE{}", rcode);
}

}  // namespace cv::dnsmsg
