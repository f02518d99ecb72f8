// DNS messages (RFC 1035 with EDNS0, RFC 6891): value records with the header's flags and codes,
// the four sections and the OPT record apart, and the wire bytes a message was unpacked from.
// Names are presentation text with a final dot, keeping the case they were given in; a label's
// special bytes are escaped as dnspython writes them ("\." and "\DDD"). Plain values: copy them
// freely, share them read-only across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/netip.h"

namespace cv::dnsmsg {

inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kOpcodeQuery = 0;
inline constexpr std::uint8_t kOpcodeIQuery = 1;
inline constexpr std::uint8_t kOpcodeStatus = 2;
inline constexpr std::uint8_t kOpcodeNotify = 4;
inline constexpr std::uint8_t kOpcodeUpdate = 5;
inline constexpr std::uint8_t kOpcodeStateful = 6;

inline constexpr std::uint16_t kRcodeSuccess = 0;
inline constexpr std::uint16_t kRcodeFormatError = 1;
inline constexpr std::uint16_t kRcodeServerFailure = 2;
inline constexpr std::uint16_t kRcodeNameError = 3;
inline constexpr std::uint16_t kRcodeRefused = 5;

// The UDP payload a client without EDNS0 accepts.
inline constexpr std::size_t kMinUDPSize = 512;

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = kOpcodeQuery;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authentic_data = false;
  bool checking_disabled = false;
  // The whole response code: the header's 4 bits and, with an OPT record, its 8 upper bits.
  std::uint16_t rcode = kRcodeSuccess;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;

  friend bool operator==(const Question&, const Question&) = default;
};

// Rdata of the types the codec reads; every other type keeps its bytes (RawRdata).
struct RawRdata {
  std::vector<std::uint8_t> data;
  friend bool operator==(const RawRdata&, const RawRdata&) = default;
};
struct AddressRdata {  // A and AAAA
  base::Addr addr;
  friend bool operator==(const AddressRdata&, const AddressRdata&) = default;
};
struct NameRdata {  // NS, CNAME, PTR
  std::string name;
  friend bool operator==(const NameRdata&, const NameRdata&) = default;
};
struct MXRdata {
  std::uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MXRdata&, const MXRdata&) = default;
};
struct TXTRdata {
  std::vector<std::string> strings;  // each at most 255 bytes
  friend bool operator==(const TXTRdata&, const TXTRdata&) = default;
};
struct SOARdata {
  std::string mname;
  std::string rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
  friend bool operator==(const SOARdata&, const SOARdata&) = default;
};
struct SRVRdata {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  friend bool operator==(const SRVRdata&, const SRVRdata&) = default;
};
struct SvcParam {
  std::uint16_t key = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};
struct SVCBRdata {  // SVCB and HTTPS; parameters in wire order
  std::uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;
  friend bool operator==(const SVCBRdata&, const SVCBRdata&) = default;
};

using Rdata = std::variant<RawRdata, AddressRdata, NameRdata, MXRdata, TXTRdata, SOARdata, SRVRdata,
                           SVCBRdata>;

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;
  std::uint32_t ttl = 0;
  // The alternative that fits the type (RawRdata for types without one).
  Rdata data;

  friend bool operator==(const Record&, const Record&) = default;
};

struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The OPT pseudo-record; its owner is the root and its extended response code lives in
// Header::rcode.
struct Edns {
  std::uint16_t udp_size = kMinUDPSize;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::uint16_t flags = 0;          // the other 15 flag bits, DO excluded
  std::vector<EdnsOption> options;  // in wire order

  friend bool operator==(const Edns&, const Edns&) = default;
};

struct Message {
  Header header;
  std::vector<Question> question;
  std::vector<Record> answer;
  std::vector<Record> authority;
  std::vector<Record> additional;  // without the OPT record
  std::optional<Edns> edns;
  // The bytes Unpack read; empty for a message built in code. Pack ignores them.
  std::vector<std::uint8_t> wire;

  // Equal content; the wire bytes are not compared.
  friend bool operator==(const Message& a, const Message& b) {
    return a.header == b.header && a.question == b.question && a.answer == b.answer &&
           a.authority == b.authority && a.additional == b.additional && a.edns == b.edns;
  }
};

// The opcodes the codec names (0, 1, 2, 4, 5, 6).
bool IsKnownOpcode(std::uint8_t opcode);

// The UDP payload size the message's sender accepts: its OPT record's, at least 512.
std::size_t AdvertisedUDPSize(const Message& m);

// The OPT record of a reply built for query: the query's UDP size and DNSSEC-OK bit, no options;
// none when the query has no OPT record (RFC 6891: a reply carries one exactly when its query
// did).
std::optional<Edns> ReplyEdns(const Message& query);

// Makes reply's OPT record follow query's: none when the query has none, ReplyEdns when the
// reply lacks one; an OPT record of the reply's own (an upstream's options) stays.
void MatchReplyEdns(Message& reply, const Message& query);

// A reply skeleton: same ID and opcode, the response bit, for standard queries also the
// recursion-desired and checking-disabled bits and ReplyEdns; the query's questions; no records.
Message MakeReply(const Message& query);

}  // namespace cv::dnsmsg
